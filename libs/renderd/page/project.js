// The whole-video clock: which slide owns a video frame, which frame of that
// slide it is, the transition between slides, the fade at both ends, and the
// render key the capture workers compare.
import { consistencyError } from "./contract.js";
import { clamp, contentScale, easeInOutCubic } from "./core.js";
import { frameStateAt } from "./frame.js";
import { STILL_STYLE, styleKey, transitionStyles } from "./transitions.js";

export const INTRO_MS = 300;
export const OUTRO_MS = 600;

// round(ms * fps / 1000), halves rounded up.
export function msToFrames(ms, fps) {
  return Math.round((ms * fps) / 1000);
}

// The video frame shown at tMs: round(tMs * fps / 1000) (halves up), held
// inside the video, so a time past the end gives the last frame.
export function frameIndexAt(table, tMs) {
  return Math.min(table.total - 1, Math.max(0, Math.round((tMs * table.fps) / 1000)));
}

// The slide table {fps, slides, starts, total, content} of the job's {timeline, actions, rect}
// list (rect: where the slide image holds the slide, absent or null for the whole canvas), or
// throws ContractError (E402) for a list the clock cannot play. `subtitles` is the stage's
// subtitle switch: it sets the content scale the camera frames against.
export function prepareProject(slides, subtitles = false) {
  if (slides.length === 0) throw consistencyError("slides", "no slides");
  const fps = slides[0].timeline.fps;
  const starts = [];
  let total = 0;
  for (let i = 0; i < slides.length; i++) {
    const timeline = slides[i].timeline;
    if (timeline.fps !== fps) throw consistencyError("slides[" + i + "].fps", "differs from slide 0");
    const transition = timeline.transition;
    if (transition) {
      const at = "slides[" + i + "].transition";
      if (i === 0) throw consistencyError(at, "first slide has no previous slide");
      if (msToFrames(transition.before_ms, fps) > slides[i - 1].timeline.duration_frames) {
        throw consistencyError(at + ".before_ms", "longer than the previous slide");
      }
      if (msToFrames(transition.after_ms, fps) > timeline.duration_frames) {
        throw consistencyError(at + ".after_ms", "longer than the slide");
      }
    }
    starts.push(total);
    total += timeline.duration_frames;
  }
  return { fps, slides, starts, total, content: contentScale(subtitles === true) };
}

// Index of the last slide whose first frame is at or before g.
function ownerOf(starts, g) {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (starts[mid] <= g) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The transition running at g into slide `owner` or `owner + 1`, or null.
function transitionWindow(table, owner, g) {
  for (const into of [owner, owner + 1]) {
    if (into === 0 || into >= table.slides.length) continue;
    const transition = table.slides[into].timeline.transition;
    if (!transition) continue;
    const before = msToFrames(transition.before_ms, table.fps);
    const after = msToFrames(transition.after_ms, table.fps);
    const first = table.starts[into] - before;
    if (first <= g && g < table.starts[into] + after) {
      const p = (g - first) / Math.max(1, before + after);
      return { into, styles: transitionStyles(transition, p) };
    }
  }
  return null;
}

function videoLayer(table, i, g, style) {
  const slide = table.slides[i];
  const local = clamp(g - table.starts[i], 0, slide.timeline.duration_frames - 1);
  // The first slide's entrance is the video's fade-in, another's the second half of its transition.
  const transition = slide.timeline.transition;
  const entryMs = i === 0 ? INTRO_MS : transition ? transition.after_ms : 0;
  const state = frameStateAt({
    timeline: slide.timeline, actions: slide.actions, frame: local, content: table.content, rect: slide.rect ?? null, entryMs,
  });
  return { slideIndex: i, state, style };
}

// The video frame {frame, owner, layers (bottom first), subtitleLines,
// backdrop, key} at g, or throws ContractError.
export function projectFrameAt(table, g) {
  if (!Number.isInteger(g) || g < 0 || g >= table.total) throw consistencyError("frame", "outside the video");
  const owner = ownerOf(table.starts, g);
  const running = transitionWindow(table, owner, g);
  let layers;
  let backdrop = null;
  if (running === null) {
    layers = [videoLayer(table, owner, g, STILL_STYLE)];
  } else {
    const outgoing = videoLayer(table, running.into - 1, g, running.styles.out);
    const incoming = videoLayer(table, running.into, g, running.styles.in);
    layers = running.styles.inOnTop ? [outgoing, incoming] : [incoming, outgoing];
    backdrop = running.styles.backdrop;
  }

  const introFrames = Math.max(1, msToFrames(INTRO_MS, table.fps));
  const outroFrames = Math.max(1, msToFrames(OUTRO_MS, table.fps));
  let fade = 1;
  if (g < introFrames) fade = easeInOutCubic(g / introFrames);
  if (g >= table.total - outroFrames) fade = Math.min(fade, easeInOutCubic((table.total - 1 - g) / outroFrames));
  if (fade < 1) {
    layers = layers.map((layer) => ({ ...layer, style: { ...layer.style, opacity: layer.style.opacity * fade } }));
    if (backdrop === null) backdrop = "#000000";
  }

  const ownerLayer = layers.find((layer) => layer.slideIndex === owner);
  const key = layers.map((layer) => layer.slideIndex + ":" + layer.state.key + "@" + styleKey(layer.style)).join("/")
    + "#" + owner + "#" + (backdrop ?? "-");
  return { frame: g, owner, layers, subtitleLines: ownerLayer.state.cueLines, backdrop, key };
}

// The render keys of the frames shown at these times, in order, as renderAt
// would paint them (nothing is painted), or throws ContractError.
export function projectKeysAt(table, times) {
  const keys = [];
  for (const tMs of times) keys.push(projectFrameAt(table, frameIndexAt(table, tMs)).key);
  return keys;
}
