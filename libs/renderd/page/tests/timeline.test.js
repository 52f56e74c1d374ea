import assert from "node:assert/strict";
import { test } from "node:test";
import { durationFrames, parseJobSlides, parseTimeline, readContentRect } from "../timeline.js";
import { assertContract, assertPageModuleRules, assertUniqueNames, cue, event, rawTimeline } from "./fixtures.js";

function withTransition(transition) {
  return rawTimeline({ transition: { effect: "fade_cross", duration_ms: 600, before_ms: 300, after_ms: 300, ...transition } });
}

function without(value, ...path) {
  let object = value;
  for (const key of path.slice(0, -1)) object = object[key];
  delete object[path[path.length - 1]];
  return value;
}

test("durationFrames is max(1, ceil(ms * fps / 1000))", () => {
  const cases = [[1000, 30, 30], [0, 30, 1], [1001, 30, 31], [1, 60, 1], [1000, 60, 60], [34, 30, 2]];
  for (const [ms, fps, frames] of cases) assert.equal(durationFrames(ms, fps), frames, ms + " ms at " + fps);
});

test("a binder timeline reads into the typed record, dropping unknown keys", () => {
  const raw = rawTimeline({
    transition: { effect: "dip", param: "white", duration_ms: 600, before_ms: 200, after_ms: 400 },
    events: [event(0, 10), event(5, 8, { track: "overlay", shifted: true }), event(11, 20, { track: "element:sp-1.a_2" })],
    speech: [{ start_ms: 0, end_ms: 900, text: "hi there", words: [{ text: "hi", start_ms: 0, end_ms: 400 }] }],
    subtitles: { enabled: true, mode: "word", cues: [{ start_ms: 0, end_ms: 500, lines: ["a", "b"], emphasis: [[0, 1]] }, cue(500, 900)] },
    generated_at: "2026-01-01T00:00:00Z",
    extra: { anything: 1 },
  });
  raw.inputs.speech_hash = "kept out";
  const timeline = parseTimeline(raw);
  assert.equal(timeline.extra, undefined);
  assert.equal(timeline.inputs.speech_hash, undefined);
  assert.deepEqual(timeline.transition, { effect: "dip", param: "white", duration_ms: 600, before_ms: 200, after_ms: 400 });
  assert.deepEqual(timeline.events[1], {
    start_frame: 5, end_frame: 8, track: "overlay", action_index: 0, type: "zoom_and_highlight",
    group: 0, resolved_from: "trigger_word", shifted: true,
  });
  assert.equal(timeline.events[0].shifted, null);
  assert.deepEqual(timeline.speech[0].words, [{ text: "hi", start_ms: 0, end_ms: 400 }]);
  assert.deepEqual(timeline.subtitles.cues[0].emphasis, [[0, 1]]);
  assert.equal(timeline.subtitles.cues[1].emphasis, null);
  assert.equal(timeline.generated_at, "2026-01-01T00:00:00Z");
  assert.equal(timeline.audio.silence_trimmed, null);
  assert.equal(parseTimeline(rawTimeline()).transition, null);
});

test("accepted edge values", () => {
  const cases = [
    ["fps written as 30.0", rawTimeline({ fps: 30.0 })],
    ["60 fps", rawTimeline({ fps: 60, duration_frames: 240 })],
    ["zero duration", rawTimeline({ duration_ms: 0, duration_frames: 1, audio: { file: "cache/audio/slide_001.wav", duration_ms: 0, timing_confidence: "low" } })],
    ["1001 ms", rawTimeline({ duration_ms: 1001, duration_frames: 31 })],
    ["audio path without language folder", rawTimeline({ audio: { file: "cache/audio/slide_999.wav", duration_ms: 1, timing_confidence: "high", silence_trimmed: true } })],
    ["touching cues", rawTimeline({ subtitles: { enabled: true, mode: "line", cues: [cue(0, 500), cue(500, 900, ["a", "b", "c"])] } })],
    ["cue ending at the duration", rawTimeline({ subtitles: { enabled: false, mode: "line", cues: [cue(3000, 4000)] } })],
    ["interleaved tracks", rawTimeline({ events: [event(0, 10), event(5, 8, { track: "overlay" })] })],
    ["event on the last frame", rawTimeline({ events: [event(119, 119)] })],
    ["transition at 200 ms", withTransition({ duration_ms: 200, before_ms: 0, after_ms: 200 })],
    ["wipe with a param", withTransition({ effect: "wipe", param: "up" })],
  ];
  for (const [name, raw] of cases) assert.doesNotThrow(() => parseTimeline(raw), name);
});

test("each fault reports its code, path and message", () => {
  const bad = (code, message, value) => ({ code, message, value });
  const cases = [
    bad("E401", "$: expected object", null),
    bad("E401", "$: expected object", []),
    bad("E401", "$: missing fps", without(rawTimeline(), "fps")),
    bad("E401", "$.fps: expected one of 30, 60", rawTimeline({ fps: 25 })),
    bad("E401", "$.fps: expected one of 30, 60", rawTimeline({ fps: null })),
    bad("E401", "$.duration_ms: must be >= 0", rawTimeline({ duration_ms: -1 })),
    bad("E401", "$.duration_frames: must be >= 1", rawTimeline({ duration_frames: 0 })),
    bad("E402", "$.duration_frames: must be ceil(duration_ms * fps / 1000)", rawTimeline({ duration_ms: 1000, duration_frames: 31 })),
    bad("E402", "$.duration_frames: must be ceil(duration_ms * fps / 1000)", rawTimeline({ duration_ms: 0, duration_frames: 0 + 2 })),
    bad("E402", "$.duration_frames: must be ceil(duration_ms * fps / 1000)", rawTimeline({ duration_ms: 1001, duration_frames: 30 })),
    bad("E401", "$.schema_version: expected one of 1.1", rawTimeline({ schema_version: "1.0" })),
    bad("E401", "$.slide_index: must be >= 1", rawTimeline({ slide_index: 0 })),
    bad("E401", "$.lead_in_ms: expected integer", rawTimeline({ lead_in_ms: 1.5 })),
    bad("E401", "$.tail_ms: expected integer", rawTimeline({ tail_ms: null })),
    bad("E401", "$.transition: expected object", rawTimeline({ transition: null })),
    bad("E401", "$.transition.duration_ms: must be >= 200", withTransition({ duration_ms: 150, before_ms: 75, after_ms: 75 })),
    bad("E402", "$.transition: before_ms + after_ms must equal duration_ms", withTransition({ after_ms: 200 })),
    bad("E401", "$.transition.effect: expected one of fade_cross, dip, push, cover, uncover, wipe, split, iris, zoom_in, zoom_out", withTransition({ effect: "morph" })),
    bad("E402", "$.transition.param: invalid for wipe", withTransition({ effect: "wipe" })),
    bad("E402", "$.transition.param: invalid for fade_cross", withTransition({ param: "left" })),
    bad("E402", "$.transition.param: invalid for split", withTransition({ effect: "split", param: "left" })),
    bad("E401", "$.transition.param: expected string", withTransition({ effect: "wipe", param: null })),
    bad("E401", "$: missing audio", without(rawTimeline(), "audio")),
    bad("E401", "$.audio.file: invalid cache path", rawTimeline({ audio: { file: "cache/audio/zh/slide_1000.wav", duration_ms: 0, timing_confidence: "high" } })),
    bad("E401", "$.audio.file: invalid cache path", rawTimeline({ audio: { file: "/cache/audio/slide_001.wav", duration_ms: 0, timing_confidence: "high" } })),
    bad("E401", "$.audio.file: invalid cache path", rawTimeline({ audio: { file: "cache/audio/zh/slide_001.wav\n", duration_ms: 0, timing_confidence: "high" } })),
    bad("E401", "$.audio.timing_confidence: expected one of high, low", rawTimeline({ audio: { file: "cache/audio/slide_001.wav", duration_ms: 0, timing_confidence: "mid" } })),
    bad("E401", "$.audio.silence_trimmed: expected boolean", rawTimeline({ audio: { file: "cache/audio/slide_001.wav", duration_ms: 0, timing_confidence: "low", silence_trimmed: null } })),
    bad("E401", "$.events: expected array", rawTimeline({ events: null })),
    bad("E401", "$.events[0].end_frame: must be >= 5", rawTimeline({ events: [event(5, 4)] })),
    bad("E402", "$.events[0].track: unknown track", rawTimeline({ events: [event(0, 1, { track: "element:" })] })),
    bad("E402", "$.events[0].track: unknown track", rawTimeline({ events: [event(0, 1, { track: "element:a b" })] })),
    bad("E402", "$.events[0].track: unknown track", rawTimeline({ events: [event(0, 1, { track: "camera\n" })] })),
    bad("E402", "$.events[0].end_frame: exceeds duration", rawTimeline({ events: [event(100, 120)] })),
    bad("E402", "$.events[1].start_frame: overlaps previous event on its track", rawTimeline({ events: [event(0, 10), event(10, 20)] })),
    bad("E402", "$.events[2].start_frame: overlaps previous event on its track", rawTimeline({ events: [event(20, 30), event(0, 5, { track: "overlay" }), event(15, 18)] })),
    bad("E401", "$.events[0].type: expected one of camera_overview, zoom_and_highlight, pan_and_zoom, callout_arrow, step_reveal, reveal, hide, build_step, transition_only", rawTimeline({ events: [event(0, 1, { type: "spin" })] })),
    bad("E401", "$.events[0].resolved_from: expected one of trigger_word, override, fallback_proportional", rawTimeline({ events: [event(0, 1, { resolved_from: "guess" })] })),
    bad("E401", "$.events[0].shifted: expected boolean", rawTimeline({ events: [event(0, 1, { shifted: null })] })),
    bad("E401", "$.speech[0].end_ms: must be >= 10", rawTimeline({ speech: [{ start_ms: 10, end_ms: 5, text: "", words: [] }] })),
    bad("E401", "$.speech[0].words[1].text: expected string", rawTimeline({ speech: [{ start_ms: 0, end_ms: 5, text: "", words: [{ text: "a", start_ms: 0, end_ms: 1 }, { text: 5, start_ms: 2, end_ms: 1 }] }] })),
    bad("E401", "$.subtitles.mode: expected one of line, word", rawTimeline({ subtitles: { enabled: true, mode: "page", cues: [] } })),
    bad("E402", "$.subtitles.cues[0].end_ms: exceeds duration", rawTimeline({ subtitles: { enabled: true, mode: "line", cues: [cue(0, 4001)] } })),
    bad("E402", "$.subtitles.cues[1].start_ms: overlaps previous cue", rawTimeline({ subtitles: { enabled: true, mode: "line", cues: [cue(0, 500), cue(499, 900)] } })),
    bad("E401", "$.subtitles.cues[0].lines: expected 1-3 lines", rawTimeline({ subtitles: { enabled: true, mode: "line", cues: [cue(0, 500, ["a", "b", "c", "d"])] } })),
    bad("E401", "$.subtitles.cues[0].lines: expected 1-3 lines", rawTimeline({ subtitles: { enabled: true, mode: "line", cues: [cue(0, 500, [])] } })),
    bad("E401", "$.subtitles.cues[0].lines[1]: expected string", rawTimeline({ subtitles: { enabled: true, mode: "line", cues: [cue(0, 500, ["a", 2])] } })),
    bad("E401", "$.subtitles.cues[0].emphasis[0]: expected pair", rawTimeline({ subtitles: { enabled: true, mode: "line", cues: [{ ...cue(0, 500), emphasis: [[1]] }] } })),
    bad("E401", "$.inputs.audio_hash: expected lowercase sha256 hex", rawTimeline({ inputs: { ...rawTimeline().inputs, audio_hash: "00" } })),
    bad("E401", "$.inputs.tts_engine: expected one of voicevox, kokoro", rawTimeline({ inputs: { ...rawTimeline().inputs, tts_engine: "say" } })),
    bad("E401", "$.inputs.timeline_revision: must be >= 1", rawTimeline({ inputs: { ...rawTimeline().inputs, timeline_revision: 0 } })),
    bad("E401", "$.generated_at: expected string", rawTimeline({ generated_at: null })),
  ];
  for (const { code, message, value } of cases) assertContract(() => parseTimeline(value), code, message);
});

test("a value with several faults reports the first in check order", () => {
  const cases = [
    ["$: missing fps", without(without(rawTimeline(), "schema_version"), "fps")],
    ["$: missing duration_ms", without(rawTimeline({ schema_version: "2" }), "duration_ms")],
    ["$.duration_frames: must be ceil(duration_ms * fps / 1000)", rawTimeline({ duration_frames: 7, slide_index: 0 })],
    ["$.schema_version: expected one of 1.1", rawTimeline({ schema_version: 1.1, audio: null })],
    ["$.transition.duration_ms: must be >= 200", withTransition({ duration_ms: 100, effect: "nope" })],
    ["$.transition: before_ms + after_ms must equal duration_ms", withTransition({ after_ms: 1, effect: "nope" })],
    ["$.audio: expected object", rawTimeline({ audio: null, events: null })],
    ["$.events[0].track: unknown track", rawTimeline({ events: [event(0, 500, { track: "x" })] })],
    ["$.events[0].end_frame: exceeds duration", rawTimeline({ events: [event(0, 500, { type: "nope" })] })],
    ["$.subtitles.cues[0].end_ms: exceeds duration", rawTimeline({ subtitles: { enabled: true, mode: "line", cues: [cue(0, 5000, [])] } })],
  ];
  for (const [message, value] of cases) {
    assert.throws(() => parseTimeline(value), (e) => e.message === message, message);
  }
});

test("job slides are checked in order and their fps must match the job's", () => {
  const slide = (number, timeline) => ({ slide: number, imageUrl: "/asset/t/s.png", timeline, actions: [{ type: "reveal", scale: 1 }] });
  const slides = parseJobSlides({ fps: 30, slides: [slide(1, rawTimeline()), slide(2, rawTimeline({ slide_index: 2 }))] });
  assert.equal(slides.length, 2);
  assert.equal(slides[1].timeline.slide_index, 2);
  assert.deepEqual(slides[0].actions, [{ type: "reveal", scale: 1 }]);
  assertContract(() => parseJobSlides({ fps: 60, slides: [slide(7, rawTimeline())] }), "E402", "slides[7].timeline.fps: differs from the job fps");
  assertContract(() => parseJobSlides({ fps: 30, slides: [slide(1, rawTimeline()), slide(2, rawTimeline({ fps: 7 }))] }), "E401", "$.fps: expected one of 30, 60");
  assertContract(() => parseJobSlides({ fps: 30 }), "E401", "job: missing slides");
});

test("a slide's drawn rectangle is whole pixels inside the canvas; the whole canvas reads as none", () => {
  const slide = (contentRect) => ({ slide: 1, imageUrl: "/asset/t/s.png", timeline: rawTimeline(), actions: [], contentRect });
  assert.deepEqual(parseJobSlides({ fps: 30, slides: [slide([240, 0, 1440, 1080])] })[0].rect, [240, 0, 1440, 1080]);
  assert.equal(parseJobSlides({ fps: 30, slides: [{ ...slide(), contentRect: undefined }] })[0].rect, null);
  const accepted = [[undefined, null], [null, null], [[0, 0, 1920, 1080], null], [[0, 539, 1920, 2], [0, 539, 1920, 2]], [[1919, 1079, 1, 1], [1919, 1079, 1, 1]]];
  for (const [value, rect] of accepted) assert.deepEqual(readContentRect(value, "r"), rect, JSON.stringify(value));
  const refused = [
    ["x", "E401", "r: expected array"],
    [[0, 0, 1920], "E401", "r: expected [x, y, width, height]"],
    [[0, 0, 0, 1080], "E401", "r[2]: must be >= 1"],
    [[-1, 0, 10, 10], "E401", "r[0]: must be >= 0"],
    [[0, 0.5, 10, 10], "E401", "r[1]: expected integer"],
    [[1, 0, 1920, 1080], "E402", "r: outside the canvas"],
    [[0, 1000, 10, 81], "E402", "r: outside the canvas"],
  ];
  for (const [value, code, message] of refused) assertContract(() => readContentRect(value, "r"), code, message);
  assertContract(() => parseJobSlides({ fps: 30, slides: [slide([0, 0, 2000, 1080])] }), "E402", "slides[0].contentRect: outside the canvas");
});

test("timeline.js follows the page module rules", () => {
  assertPageModuleRules("timeline.js");
  assertUniqueNames("timeline.js");
});
