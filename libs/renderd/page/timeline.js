// Slide timeline reader: checks the untrusted timeline JSON once and returns
// the typed record the frame mathematics works on.
import { consistencyError, hasKey, indexPath, keyPath, readArray, readBoolean, readField, readHash, readInteger, readObject, readOneOf, readOptionalField, readPair, readString, requireKey, shapeError } from "./contract.js";
import { CANVAS_HEIGHT, CANVAS_WIDTH } from "./core.js";

export const TIMELINE_SCHEMA_VERSIONS = ["1.1"];
export const TIMELINE_FPS = [30, 60];
export const TRANSITION_EFFECTS = [
  "fade_cross", "dip", "push", "cover", "uncover", "wipe", "split", "iris", "zoom_in", "zoom_out",
];
// Params an effect accepts; an effect listed here requires one of them.
export const TRANSITION_PARAMS = {
  dip: ["black", "white"],
  push: ["left", "right", "up", "down"],
  cover: ["left", "right", "up", "down"],
  uncover: ["left", "right", "up", "down"],
  wipe: ["left", "right", "up", "down"],
  split: ["horizontal", "vertical"],
};
export const EVENT_TYPES = [
  "camera_overview", "zoom_and_highlight", "pan_and_zoom", "callout_arrow", "step_reveal",
  "reveal", "hide", "build_step", "transition_only",
];
export const EVENT_SOURCES = ["trigger_word", "override", "fallback_proportional"];
const AUDIO_FILE_PATTERN = /^cache\/audio\/(?:[a-z]{2}\/)?slide_\d{3}\.wav$/;
const TRACK_PATTERN = /^(camera|overlay|element:[A-Za-z0-9_.-]+)$/;

export function durationFrames(durationMs, fps) {
  return Math.max(1, Math.ceil((durationMs * fps) / 1000));
}

function readTransition(value, path) {
  const object = readObject(value, path);
  const durationMs = readField(object, "duration_ms", path, readInteger, 200);
  const beforeMs = readField(object, "before_ms", path, readInteger, 0);
  const afterMs = readField(object, "after_ms", path, readInteger, 0);
  if (beforeMs + afterMs !== durationMs) {
    throw consistencyError(path, "before_ms + after_ms must equal duration_ms");
  }
  const effect = readField(object, "effect", path, readOneOf, TRANSITION_EFFECTS);
  const param = readOptionalField(object, "param", path, readString);
  const allowed = hasKey(TRANSITION_PARAMS, effect) ? TRANSITION_PARAMS[effect] : null;
  const paramOk = allowed === null ? param === null : param !== null && allowed.includes(param);
  if (!paramOk) throw consistencyError(keyPath(path, "param"), "invalid for " + effect);
  return { effect, param, duration_ms: durationMs, before_ms: beforeMs, after_ms: afterMs };
}

function readAudio(value, path) {
  const object = readObject(value, path);
  const file = readField(object, "file", path, readString);
  if (!AUDIO_FILE_PATTERN.test(file)) throw shapeError(keyPath(path, "file"), "invalid cache path");
  return {
    file,
    duration_ms: readField(object, "duration_ms", path, readInteger, 0),
    timing_confidence: readField(object, "timing_confidence", path, readOneOf, ["high", "low"]),
    silence_trimmed: readOptionalField(object, "silence_trimmed", path, readBoolean),
  };
}

function readEvents(value, path, frames) {
  const list = readArray(value, path);
  const lastEndByTrack = new Map();
  const events = [];
  for (let i = 0; i < list.length; i++) {
    const at = indexPath(path, i);
    const object = readObject(list[i], at);
    const startFrame = readField(object, "start_frame", at, readInteger, 0);
    const endFrame = readField(object, "end_frame", at, readInteger, startFrame);
    const track = readField(object, "track", at, readString);
    if (!TRACK_PATTERN.test(track)) throw consistencyError(keyPath(at, "track"), "unknown track");
    if (endFrame > frames - 1) throw consistencyError(keyPath(at, "end_frame"), "exceeds duration");
    const lastEnd = lastEndByTrack.has(track) ? lastEndByTrack.get(track) : -1;
    if (startFrame <= lastEnd) {
      throw consistencyError(keyPath(at, "start_frame"), "overlaps previous event on its track");
    }
    lastEndByTrack.set(track, endFrame);
    events.push({
      start_frame: startFrame,
      end_frame: endFrame,
      track,
      action_index: readField(object, "action_index", at, readInteger, 0),
      type: readField(object, "type", at, readOneOf, EVENT_TYPES),
      group: readField(object, "group", at, readInteger, 0),
      resolved_from: readField(object, "resolved_from", at, readOneOf, EVENT_SOURCES),
      shifted: readOptionalField(object, "shifted", at, readBoolean),
    });
  }
  return events;
}

function readWord(value, path) {
  const object = readObject(value, path);
  const startMs = readField(object, "start_ms", path, readInteger, 0);
  const text = readField(object, "text", path, readString);
  const endMs = readField(object, "end_ms", path, readInteger, startMs);
  return { text, start_ms: startMs, end_ms: endMs };
}

function readSpeech(value, path) {
  const list = readArray(value, path);
  const sentences = [];
  for (let i = 0; i < list.length; i++) {
    const at = indexPath(path, i);
    const object = readObject(list[i], at);
    const startMs = readField(object, "start_ms", at, readInteger, 0);
    const endMs = readField(object, "end_ms", at, readInteger, startMs);
    const text = readField(object, "text", at, readString);
    const wordsPath = keyPath(at, "words");
    const wordList = readArray(requireKey(object, "words", at), wordsPath);
    const words = wordList.map((word, j) => readWord(word, indexPath(wordsPath, j)));
    sentences.push({ start_ms: startMs, end_ms: endMs, text, words });
  }
  return sentences;
}

function readLines(value, path) {
  const list = readArray(value, path);
  const lines = list.map((line, j) => readString(line, indexPath(path, j)));
  if (lines.length < 1 || lines.length > 3) throw shapeError(path, "expected 1-3 lines");
  return lines;
}

function readEmphasis(value, path) {
  const list = readArray(value, path);
  return list.map((pair, k) => readPair(pair, indexPath(path, k)));
}

function readCues(value, path, durationMs) {
  const list = readArray(value, path);
  const cues = [];
  let previousEnd = -1;
  for (let i = 0; i < list.length; i++) {
    const at = indexPath(path, i);
    const object = readObject(list[i], at);
    const startMs = readField(object, "start_ms", at, readInteger, 0);
    const endMs = readField(object, "end_ms", at, readInteger, startMs);
    if (endMs > durationMs) throw consistencyError(keyPath(at, "end_ms"), "exceeds duration");
    if (startMs < previousEnd) throw consistencyError(keyPath(at, "start_ms"), "overlaps previous cue");
    previousEnd = endMs;
    cues.push({
      start_ms: startMs,
      end_ms: endMs,
      lines: readField(object, "lines", at, readLines),
      emphasis: readOptionalField(object, "emphasis", at, readEmphasis),
    });
  }
  return cues;
}

function readSubtitles(value, path, durationMs) {
  const object = readObject(value, path);
  return {
    enabled: readField(object, "enabled", path, readBoolean),
    mode: readField(object, "mode", path, readOneOf, ["line", "word"]),
    cues: readField(object, "cues", path, readCues, durationMs),
  };
}

function readInputs(value, path) {
  const object = readObject(value, path);
  return {
    story_hash: readField(object, "story_hash", path, readHash),
    storyboard_hash: readField(object, "storyboard_hash", path, readHash),
    audio_hash: readField(object, "audio_hash", path, readHash),
    tts_engine: readField(object, "tts_engine", path, readOneOf, ["voicevox", "kokoro"]),
    engine_version: readField(object, "engine_version", path, readString),
    timeline_revision: readField(object, "timeline_revision", path, readInteger, 1),
  };
}

// The typed timeline, or throws ContractError for the first fault found.
export function parseTimeline(value) {
  const root = "$";
  const object = readObject(value, root);
  const fps = readField(object, "fps", root, readOneOf, TIMELINE_FPS);
  const durationMs = readField(object, "duration_ms", root, readInteger, 0);
  const frames = readField(object, "duration_frames", root, readInteger, 1);
  if (frames !== durationFrames(durationMs, fps)) {
    throw consistencyError(keyPath(root, "duration_frames"), "must be ceil(duration_ms * fps / 1000)");
  }
  const schemaVersion = readField(object, "schema_version", root, readOneOf, TIMELINE_SCHEMA_VERSIONS);
  const slideIndex = readField(object, "slide_index", root, readInteger, 1);
  const leadInMs = readField(object, "lead_in_ms", root, readInteger, 0);
  const tailMs = readField(object, "tail_ms", root, readInteger, 0);
  const transition = readOptionalField(object, "transition", root, readTransition);
  const audio = readField(object, "audio", root, readAudio);
  const events = readField(object, "events", root, readEvents, frames);
  const speech = readField(object, "speech", root, readSpeech);
  const subtitles = readField(object, "subtitles", root, readSubtitles, durationMs);
  const inputs = readField(object, "inputs", root, readInputs);
  const generatedAt = readOptionalField(object, "generated_at", root, readString);
  return {
    schema_version: schemaVersion,
    slide_index: slideIndex,
    fps,
    duration_ms: durationMs,
    duration_frames: frames,
    lead_in_ms: leadInMs,
    tail_ms: tailMs,
    transition,
    audio,
    events,
    speech,
    subtitles,
    inputs,
    generated_at: generatedAt,
  };
}

// Where a slide image holds the slide: [x, y, w, h] whole canvas pixels inside the
// 1920 x 1080 canvas, w and h at least 1. Null for an absent value and for the whole canvas.
export function readContentRect(value, path) {
  if (value === undefined || value === null) return null;
  const list = readArray(value, path);
  if (list.length !== 4) throw shapeError(path, "expected [x, y, width, height]");
  const [x, y, w, h] = list.map((v, i) => readInteger(v, indexPath(path, i), i < 2 ? 0 : 1));
  if (x + w > CANVAS_WIDTH || y + h > CANVAS_HEIGHT) throw consistencyError(path, "outside the canvas");
  return x === 0 && y === 0 && w === CANVAS_WIDTH && h === CANVAS_HEIGHT ? null : [x, y, w, h];
}

// The browser job's slides as {timeline, actions, rect}, each timeline checked and
// its fps compared with the job's. Actions come from the job as they are.
export function parseJobSlides(job) {
  const list = readArray(requireKey(readObject(job, "job"), "slides", "job"), "slides");
  const slides = [];
  for (let i = 0; i < list.length; i++) {
    const slide = readObject(list[i], indexPath("slides", i));
    const timeline = parseTimeline(slide.timeline);
    if (timeline.fps !== job.fps) {
      throw consistencyError("slides[" + slide.slide + "].timeline.fps", "differs from the job fps");
    }
    const rect = readContentRect(slide.contentRect, keyPath(indexPath("slides", i), "contentRect"));
    slides.push({ timeline, actions: slide.actions, rect });
  }
  return slides;
}
