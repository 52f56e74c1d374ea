// Small copies of the slide images for the slide list, decoded and scaled off the main thread.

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

// Pictures wait in one queue and are turned into bytes a few at a time, so a long list never
// holds the main thread for long.
const SLICE_MS = 8;
const queue: { url: string; signal?: AbortSignal; done: (blob: Blob | null) => void }[] = [];
let pumping = false;

function pump() {
  const start = performance.now();
  while (queue.length && performance.now() - start < SLICE_MS) {
    const job = queue.shift()!;
    job.done(job.signal?.aborted ? null : dataUrlBlob(job.url));
  }
  if (queue.length) setTimeout(pump);
  else pumping = false;
}

function queuedBlob(url: string, signal?: AbortSignal): Promise<Blob | null> {
  return new Promise((done) => {
    queue.push({ url, signal, done });
    if (pumping) return;
    pumping = true;
    setTimeout(pump);
  });
}

// The image scaled to THUMB_WIDTH, aspect kept; null once `signal` is aborted or where the
// browser cannot decode it this way (the caller then shows the data URL itself).
export async function smallBitmap(url: string, signal?: AbortSignal): Promise<ImageBitmap | null> {
  if (typeof createImageBitmap !== "function") return null;
  const blob = await queuedBlob(url, signal);
  if (!blob || signal?.aborted) return null;
  try {
    return await createImageBitmap(blob, { resizeWidth: THUMB_WIDTH, resizeQuality: "medium" });
  } catch {
    return null;
  }
}
