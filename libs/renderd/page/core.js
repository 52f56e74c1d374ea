// Camera and cue mathematics of one slide: easing, framing, camera windows,
// subtitle cues and the frame key. Pure: the same inputs give the same state.

export const CANVAS_WIDTH = 1920;
export const CANVAS_HEIGHT = 1080;
export const SUBTITLE_BAND = 0.18;
export const ZOOM_PHASE_MS = 600;
export const PAN_PHASE_MS = 400;
export const CONTINUOUS_GAP_MS = 800;
export const PULSE_HZ = 0.8;
export const MAX_PAN_SCALE = 1.8;
export const RAMP_MS = 500;
export const OVERVIEW = Object.freeze({ scale: 1, tx: 0, ty: 0, highlight: null });

export function clamp(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

export function easeInOutCubic(x) {
  const t = clamp(x, 0, 1);
  return t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2;
}

export function mix(a, b, p) {
  return a + (b - a) * p;
}

// Camera move from `from` to `to`; the highlight fades with the move.
export function mixCamera(from, to, p) {
  const e = easeInOutCubic(p);
  let highlight = null;
  if (to.highlight) {
    highlight = { bbox: to.highlight.bbox, opacity: to.highlight.opacity * e };
  } else if (from.highlight) {
    highlight = { bbox: from.highlight.bbox, opacity: from.highlight.opacity * (1 - e) };
  }
  return { scale: mix(from.scale, to.scale, e), tx: mix(from.tx, to.tx, e), ty: mix(from.ty, to.ty, e), highlight };
}

// Camera move inside one window; the highlight stays as it is.
export function mixHold(from, to, p) {
  const e = easeInOutCubic(p);
  const highlight = to.highlight ? to.highlight : from.highlight;
  return { scale: mix(from.scale, to.scale, e), tx: mix(from.tx, to.tx, e), ty: mix(from.ty, to.ty, e), highlight };
}

// Offset along one axis that keeps the slide's extent [v, v + size] over the view [lo, hi],
// whose middle is `mid`; a slide smaller than the view is centred in it.
function edgeClamp(v, size, lo, hi, mid) {
  const first = hi - size;
  return first <= lo ? clamp(v, first, lo) : mid - size / 2;
}

// The camera works inside the content box, which the stage draws at `content` scale about its
// top centre. Seen from the camera the stage is then 1 / content times as wide, centred on the
// canvas, and the stage above the subtitle band is the content box's full height.
function viewSpan(content) {
  if (content === 1) return { left: 0, right: CANVAS_WIDTH };
  const half = CANVAS_WIDTH / 2 / content;
  return { left: CANVAS_WIDTH / 2 - half, right: CANVAS_WIDTH / 2 + half };
}

// The drawn slide's edges in canvas fractions: the whole canvas without a rectangle.
function slideEdges(rect) {
  if (!rect) return { left: 0, top: 0, right: 1, bottom: 1 };
  const [x, y, w, h] = rect;
  return { left: x / CANVAS_WIDTH, top: y / CANVAS_HEIGHT, right: (x + w) / CANVAS_WIDTH, bottom: (y + h) / CANVAS_HEIGHT };
}

// A box in slide fractions as fractions of the canvas, for a slide drawn into `rect`
// ([x, y, w, h] canvas pixels; null for the whole canvas, which leaves the box as it is).
export function canvasBox(bbox, rect) {
  if (!rect) return bbox;
  const [x, y, w, h] = bbox;
  const [rx, ry, rw, rh] = rect;
  return [(rx + x * rw) / CANVAS_WIDTH, (ry + y * rh) / CANVAS_HEIGHT, (w * rw) / CANVAS_WIDTH, (h * rh) / CANVAS_HEIGHT];
}

// Puts (cx, cy), in canvas fractions, at the canvas centre as far as the drawn slide's edges
// allow: at every scale that can cover the view, nothing beside the slide shows. `rect` is
// where the slide is drawn on the canvas (null: the whole canvas).
export function framed(scale, cx, cy, bbox, content = 1, rect = null) {
  const view = viewSpan(content);
  const [rx, ry, rw, rh] = rect ?? [0, 0, CANVAS_WIDTH, CANVAS_HEIGHT];
  const left = edgeClamp(960 - cx * CANVAS_WIDTH * scale + rx * scale, rw * scale, view.left, view.right, 960);
  const top = edgeClamp(540 - cy * CANVAS_HEIGHT * scale + ry * scale, rh * scale, 0, CANVAS_HEIGHT, 540);
  return {
    scale,
    tx: left - rx * scale,
    ty: top - ry * scale,
    highlight: { bbox, opacity: 1 },
  };
}

export function focusState(a, content = 1, rect = null) {
  if (!a.bbox) return OVERVIEW;
  const [x, y, w, h] = a.bbox;
  return framed(Math.max(1, a.scale), x + w / 2, y + h / 2, a.bbox, content, rect);
}

// Centre range of a pan along one axis for a box edge `start` and extent `size`.
function panRange(start, size, view, low, high) {
  if (size >= view) {
    return [clamp(start + view / 2, low, high), clamp(start + size - view / 2, low, high)];
  }
  const from = Math.max(start + size - view / 2, low);
  const to = Math.min(start + view / 2, high);
  if (to <= from) {
    const centre = clamp(start + size / 2, low, high);
    return [centre, centre];
  }
  const drift = (to - from) * 0.6;
  const centre = (from + to) / 2;
  return [centre - drift / 2, centre + drift / 2];
}

// Centre ranges of a pan at `scale` along both axes, inside the drawn slide's edges.
function panRanges(bbox, scale, edges) {
  const [x, y, w, h] = bbox;
  const view = 1 / scale;
  return {
    x: panRange(x, w, view, edges.left + view / 2, edges.right - view / 2),
    y: panRange(y, h, view, edges.top + view / 2, edges.bottom - view / 2),
  };
}

// Largest scale at which a pan's box stays whole in view across its travel: the camera sees
// the content box's height (the stage above the subtitle band) and 1 / content of the canvas
// width (viewSpan), both in canvas fractions at scale 1.
function crossFit(bbox, horizontal, content) {
  const cross = horizontal ? bbox[3] : bbox[2] * content;
  return cross > 0 ? 1 / cross : Infinity;
}

// [start state, end state] of a camera window: a pan travels, a zoom holds. Boxes are in
// canvas fractions; `rect` is the drawn slide (null: the whole canvas). A pan travels along
// its box and never zooms so close that the box's extent across the travel leaves the view.
export function focusSpan(a, content = 1, rect = null) {
  if (!a.bbox) return [OVERVIEW, OVERVIEW];
  if (!a.pan) {
    const state = focusState(a, content, rect);
    return [state, state];
  }
  const [x, y, w, h] = a.bbox;
  const short = Math.min(w, h);
  const long = Math.max(w, h);
  const wanted = short > 0
    ? clamp(Math.max(a.scale, 0.9 / short, 1.25 / long), 1, MAX_PAN_SCALE)
    : focusState(a, content, rect).scale;
  const edges = slideEdges(rect);
  let ranges = panRanges(a.bbox, wanted, edges);
  const moveX = Math.abs(ranges.x[1] - ranges.x[0]);
  const moveY = Math.abs(ranges.y[1] - ranges.y[0]);
  const horizontal = w >= h ? moveX >= moveY * 0.5 : moveY < moveX * 0.5;
  const scale = Math.max(1, Math.min(wanted, crossFit(a.bbox, horizontal, content)));
  if (scale < wanted) ranges = panRanges(a.bbox, scale, edges);
  if (horizontal) {
    const [fromX, toX] = ranges.x;
    return [framed(scale, fromX, y + h / 2, a.bbox, content, rect), framed(scale, toX, y + h / 2, a.bbox, content, rect)];
  }
  const [fromY, toY] = ranges.y;
  return [framed(scale, x + w / 2, fromY, a.bbox, content, rect), framed(scale, x + w / 2, toY, a.bbox, content, rect)];
}

// The highlight's opacity swings between 0.3 and 1.0 of its value, from the window's start.
export function pulse(state, a, tMs) {
  if (!state.highlight) return state;
  const wave = 0.65 + 0.35 * Math.sin(((tMs - a.startMs) / 1000) * Math.PI * 2 * PULSE_HZ);
  return { ...state, highlight: { bbox: state.highlight.bbox, opacity: state.highlight.opacity * wave } };
}

export function cameraPhaseMs(pan, durationMs) {
  return Math.min(pan ? PAN_PHASE_MS : ZOOM_PHASE_MS, durationMs / (pan ? 4 : 3));
}

export function contentScale(subtitles) {
  return subtitles ? 1 - SUBTITLE_BAND : 1;
}

function inWindow(w, tMs) {
  return w.startMs <= tMs && tMs <= w.endMs;
}

// Camera state at tMs of the slide for the given camera windows (boxes in canvas fractions);
// `content` is the stage's content scale (contentScale) and `rect` the drawn slide (null: the
// whole canvas), which the edge clamps take into account.
export function cameraAt(windows, tMs, content = 1, rect = null) {
  if (windows.some((w) => !w.bbox && inWindow(w, tMs))) return OVERVIEW;
  const usable = windows.filter((w) => w.bbox).sort((p, q) => p.startMs - q.startMs);
  if (usable.length === 0) return OVERVIEW;

  let index = -1;
  for (let i = 0; i < usable.length; i++) {
    if (inWindow(usable[i], tMs)) index = i;
  }
  if (index >= 0) {
    const a = usable[index];
    const prev = index > 0 ? usable[index - 1] : null;
    const next = index + 1 < usable.length ? usable[index + 1] : null;
    const gapBefore = prev ? a.startMs - prev.endMs : Infinity;
    const gapAfter = next ? next.startMs - a.endMs : Infinity;
    const previousContinuous = gapBefore >= 0 && gapBefore <= CONTINUOUS_GAP_MS;
    const nextContinuous = gapAfter >= 0 && gapAfter <= CONTINUOUS_GAP_MS;
    const [start, end] = focusSpan(a, content, rect);
    const duration = Math.max(1, a.endMs - a.startMs);
    const phase = cameraPhaseMs(a.pan, duration);
    const entry = phase;
    const exit = nextContinuous ? 0 : phase;
    const travelStart = a.startMs + entry;
    const travelEnd = Math.max(travelStart, a.endMs - exit);
    const progress = clamp((tMs - travelStart) / Math.max(1, travelEnd - travelStart), 0, 1);
    const target = mixHold(start, end, progress);
    if (tMs < a.startMs + entry && (gapBefore === 0 || !previousContinuous)) {
      const from = previousContinuous ? focusSpan(prev, content, rect)[1] : OVERVIEW;
      return pulse(mixCamera(from, start, (tMs - a.startMs) / entry), a, tMs);
    }
    if (!nextContinuous && exit > 0 && tMs > a.endMs - exit) {
      return pulse(mixCamera(end, OVERVIEW, (tMs - (a.endMs - exit)) / exit), a, tMs);
    }
    return pulse(target, a, tMs);
  }

  let prev = null;
  let next = null;
  for (const w of usable) {
    if (w.endMs < tMs) prev = w;
    if (next === null && w.startMs > tMs) next = w;
  }
  if (prev && next) {
    const gap = next.startMs - prev.endMs;
    const barrier = windows.some((w) => !w.bbox && w.startMs >= prev.endMs && w.endMs <= next.startMs);
    if (!barrier && gap > 0 && gap <= CONTINUOUS_GAP_MS) {
      return mixCamera(focusSpan(prev, content, rect)[1], focusSpan(next, content, rect)[0], (tMs - prev.endMs) / gap);
    }
  }
  return OVERVIEW;
}

// Index of the cue up at tMs (start_ms <= t < end_ms), or -1.
export function cueAt(cues, tMs) {
  let lo = 0;
  let hi = cues.length - 1;
  while (lo <= hi) {
    const mid = Math.floor((lo + hi) / 2);
    const cue = cues[mid];
    if (tMs < cue.start_ms) hi = mid - 1;
    else if (tMs >= cue.end_ms) lo = mid + 1;
    else return mid;
  }
  return -1;
}

export function frameKey(slide, camera, cue, fade) {
  const hl = camera.highlight
    ? camera.highlight.bbox.map((v) => v.toFixed(4)).join(",") + "@" + camera.highlight.opacity.toFixed(3)
    : "-";
  return [slide, camera.scale.toFixed(4), camera.tx.toFixed(1), camera.ty.toFixed(1), hl, cue, fade.toFixed(3)].join("|");
}
