// Slide frame state: which camera window, highlight, callout, cue and
// elements are on at one frame of one slide, and the key that names it.
import { consistencyError } from "./contract.js";
import { RAMP_MS, cameraAt, cameraPhaseMs, canvasBox, clamp, cueAt, frameKey } from "./core.js";

function actionOf(actions, event) {
  const index = event.action_index;
  return index < actions.length ? actions[index] : null;
}

function startMsOf(frame, fps) {
  return Math.floor((frame * 1000) / fps);
}

function endMsOf(frame, fps) {
  return Math.ceil(((frame + 1) * 1000) / fps);
}

function byStartFrame(events) {
  return events.slice().sort((p, q) => p.start_frame - q.start_frame);
}

// Camera windows of the slide's camera events that name an existing action, their boxes in
// canvas fractions for a slide drawn into `rect` (null: the whole canvas).
export function cameraActionsAt(timeline, actions, rect = null) {
  const camera = byStartFrame(timeline.events.filter((e) => e.track === "camera"));
  const windows = [];
  for (const event of camera) {
    const action = actionOf(actions, event);
    if (!action) continue;
    const camWindow = {
      startMs: startMsOf(event.start_frame, timeline.fps),
      endMs: endMsOf(event.end_frame, timeline.fps),
      scale: action.scale,
    };
    if (action.bbox) {
      camWindow.bbox = canvasBox(action.bbox, rect);
      camWindow.highlight = action.highlight;
      camWindow.pan = action.type === "pan_and_zoom";
    }
    windows.push(camWindow);
  }
  return windows;
}

// The last camera event in timeline order that covers `frame`, or null.
export function activeEvent(timeline, frame) {
  let found = null;
  for (const event of timeline.events) {
    if (event.track === "camera" && event.start_frame <= frame && frame <= event.end_frame) found = event;
  }
  return found;
}

function isRevealType(type) {
  return type === "reveal" || type === "build_step";
}

// An emphasis (a reveal with the "pulse" effect, as a deck's emphasis build is
// written) marks an element that is on the slide already; it hides nothing before it.
function hidesBefore(action) {
  return action.type === "build_step" || (action.type === "reveal" && action.effect !== "pulse");
}

// A reveal with the "fade" effect brings its element in over its event, a
// hide takes it out the same way; other reveals and build steps show it at once.
function fadesOver(action) {
  return action.type === "hide" || (action.type === "reveal" && action.effect === "fade");
}

// The slide time of the first spoken word (lead-in included), or Infinity.
function firstWordMs(timeline) {
  for (const sentence of timeline.speech) {
    if (sentence.words.length > 0) return timeline.lead_in_ms + sentence.words[0].start_ms;
  }
  return Infinity;
}

// An element event that starts within the slide's entrance (its first
// `entryMs`: the video's fade-in on the first slide, the second half of a
// transition into it; none on a slide entered by a cut) and not after the
// first word is in effect from the slide's first frame: the element is
// already shown or hidden when the slide appears.
function atEntry(timeline, event, entryMs, wordMs) {
  if (entryMs <= 0) return false;
  const entryFrame = Math.round((entryMs * timeline.fps) / 1000);
  return event.start_frame <= entryFrame && startMsOf(event.start_frame, timeline.fps) <= wordMs;
}

// How long the slide's entrance lasts when the project clock does not say:
// the second half of its transition, none without one.
function defaultEntryMs(timeline) {
  return timeline.transition ? timeline.transition.after_ms : 0;
}

// Each revealable element's opacity at `frame`, by ascending shape id: an
// element whose first event reveals it is hidden until a reveal starts, and
// from a hide on; a fade moves the opacity linearly from its event's first
// frame (the value before it) to its last frame (the value after it).
// `entryMs`: the length of the slide's entrance (see atEntry).
export function elementOpacities(timeline, actions, frame, entryMs = defaultEntryMs(timeline)) {
  const spids = [...new Set(actions.filter((a) => a.elementSpid != null).map((a) => a.elementSpid))];
  spids.sort((p, q) => p - q);
  const opacity = new Map();
  const ordered = byStartFrame(timeline.events);
  for (const spid of spids) {
    const first = ordered.find((e) => e.track === "element:" + spid);
    const action = first ? actionOf(actions, first) : null;
    opacity.set(spid, action && hidesBefore(action) ? 0 : 1);
  }
  const wordMs = firstWordMs(timeline);
  for (const event of timeline.events) {
    const action = actionOf(actions, event);
    if (!action || action.elementSpid == null) continue;
    const reveal = isRevealType(action.type);
    if (!reveal && action.type !== "hide") continue;
    const target = reveal ? 1 : 0;
    if (atEntry(timeline, event, entryMs, wordMs)) {
      opacity.set(action.elementSpid, target);
      continue;
    }
    if (frame < event.start_frame) continue;
    if (fadesOver(action) && frame < event.end_frame) {
      const p = (frame - event.start_frame) / (event.end_frame - event.start_frame);
      const from = opacity.get(action.elementSpid);
      opacity.set(action.elementSpid, from + (target - from) * p);
    } else {
      opacity.set(action.elementSpid, target);
    }
  }
  return opacity;
}

// Ascending shape ids of the elements fully visible at `frame`.
export function visibleElementSpids(timeline, actions, frame, entryMs = defaultEntryMs(timeline)) {
  const out = [];
  for (const [spid, value] of elementOpacities(timeline, actions, frame, entryMs)) if (value >= 1) out.push(spid);
  return out;
}

// The state of one slide frame, or throws ContractError (E402) for a frame
// outside the slide or an active event that names a missing action. `content` is the
// stage's content scale (1 without subtitles); `rect` is where the slide image holds the
// slide, [x, y, w, h] canvas pixels (null: the whole canvas). Boxes of the state are in
// canvas fractions.
export function frameStateAt({ timeline, actions, frame, content = 1, rect = null, entryMs = defaultEntryMs(timeline) }) {
  if (!Number.isInteger(frame) || frame < 0 || frame >= timeline.duration_frames) {
    throw consistencyError("frame", "outside timeline duration");
  }
  const fps = timeline.fps;
  const selected = activeEvent(timeline, frame);
  const actionIndex = selected ? selected.action_index : -1;
  const action = selected ? actionOf(actions, selected) : null;
  if (selected && !action) {
    throw consistencyError("actions[" + actionIndex + "]", "event references a missing action");
  }
  const timeMs = startMsOf(frame, fps);
  const camera = cameraAt(cameraActionsAt(timeline, actions, rect), timeMs, content, rect);

  let callout = null;
  if (selected && selected.type === "callout_arrow" && action.bbox) {
    const calloutStart = startMsOf(selected.start_frame, fps);
    const calloutEnd = endMsOf(selected.end_frame, fps);
    const hide = cameraPhaseMs(false, calloutEnd - calloutStart);
    if (timeMs <= calloutEnd - hide) {
      callout = { bbox: canvasBox(action.bbox, rect), progress: clamp((timeMs - calloutStart) / RAMP_MS, 0, 1) };
    }
  }

  const highlight = action && action.highlight ? action.highlight : null;
  const highlightColor = highlight && action.color ? action.color : null;
  const highlightProgress = highlight
    ? clamp((timeMs - (selected.start_frame * 1000) / fps) / RAMP_MS, 0, 1)
    : 0;

  const cues = timeline.subtitles.cues;
  const cueIndex = timeline.subtitles.enabled ? cueAt(cues, timeMs) : -1;
  const cueLines = cueIndex >= 0 ? cues[cueIndex].lines : [];
  const opacities = elementOpacities(timeline, actions, frame, entryMs);
  const visibleElements = [];
  const fading = [];
  for (const [spid, value] of opacities) {
    if (value >= 1) visibleElements.push(spid);
    else if (value > 0) fading.push([spid, value]);
  }
  const actionType = selected ? selected.type : null;

  const parts = [
    frameKey(timeline.slide_index, camera, cueIndex, 0),
    actionIndex,
    actionType ?? "-",
    highlight ?? "-",
    highlightColor ?? "-",
    highlight ? highlightProgress.toFixed(3) : "-",
    callout ? callout.progress.toFixed(3) : "-",
    visibleElements.join(","),
  ];
  if (fading.length > 0) parts.push(fading.map(([spid, value]) => spid + "@" + value.toFixed(3)).join(","));

  return {
    slide: timeline.slide_index,
    frame,
    timeMs,
    camera,
    cueIndex,
    cueLines,
    actionIndex,
    actionType,
    highlight,
    highlightColor,
    highlightProgress,
    callout,
    visibleElements,
    fadingElements: fading,
    key: parts.join("|"),
  };
}

export function frameCount(timeline) {
  return timeline.duration_frames;
}
