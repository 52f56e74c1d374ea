// Small copies of the slide images for the slide list: decoded and scaled off the main thread,
// the few main-thread steps spread over short tasks.

// Twice the list's 96 px width, for sharp pictures on high-density screens.
export const THUMB_WIDTH = 192;

// The bytes of a base64 data URL as a Blob; null for any other URL or a malformed one.
export function dataUrlBlob(url: string): Blob | null {
  const head = /^data:([a-z]+\/[a-z0-9.+-]+);base64,/i.exec(url.slice(0, 80));
  if (!head) return null;
  let bytes: string;
  try {
    bytes = atob(url.slice(head[0].length));
  } catch {
    return null;
  }
  const out = new Uint8Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes.charCodeAt(i);
  return new Blob([out], { type: head[1] });
}

// Steps wait in one queue and run a few at a time, so a long list never holds the main thread
// for long; a step whose signal was aborted is skipped, one that throws answers null.
const SLICE_MS = 8;
const queue: (() => void)[] = [];
let pumping = false;

function pump() {
  const start = performance.now();
  while (queue.length && performance.now() - start < SLICE_MS) queue.shift()!();
  if (queue.length) setTimeout(pump);
  else pumping = false;
}

function soon<T>(step: () => T, signal?: AbortSignal): Promise<T | null> {
  return new Promise((done) => {
    queue.push(() => {
      let out: T | null = null;
      try {
        if (!signal?.aborted) out = step();
      } catch {
        out = null;
      }
      done(out);
    });
    if (pumping) return;
    pumping = true;
    setTimeout(pump);
  });
}

let scratch: HTMLCanvasElement | null = null;

// The bitmap at most THUMB_WIDTH wide (a browser may ignore the decode's resize) as a JPEG data
// URL, on white; null without a 2D canvas.
function encode(bitmap: ImageBitmap): string | null {
  const width = Math.min(bitmap.width, THUMB_WIDTH);
  const height = Math.max(1, Math.round((bitmap.height * width) / Math.max(1, bitmap.width)));
  scratch ??= document.createElement("canvas");
  scratch.width = width;
  scratch.height = height;
  const ctx = scratch.getContext("2d");
  if (!ctx) return null;
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, width, height);
  ctx.drawImage(bitmap, 0, 0, width, height);
  return scratch.toDataURL("image/jpeg", 0.9);
}

// A data URL of the image scaled to THUMB_WIDTH, aspect kept; null once `signal` is aborted or
// where the browser cannot make one (the caller then shows the image itself).
export async function smallThumb(url: string, signal?: AbortSignal): Promise<string | null> {
  if (typeof createImageBitmap !== "function") return null;
  const blob = await soon(() => dataUrlBlob(url), signal);
  if (!blob || signal?.aborted) return null;
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(blob, { resizeWidth: THUMB_WIDTH, resizeQuality: "medium" });
  } catch {
    return null;
  }
  const small = await soon(() => encode(bitmap), signal);
  bitmap.close();
  return small;
}
