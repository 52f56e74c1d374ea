import assert from "node:assert/strict";
import { test } from "node:test";
import { frameIndexAt, msToFrames, prepareProject, projectFrameAt, projectKeysAt } from "../project.js";
import { parseTimeline } from "../timeline.js";
import { assertContract, assertPageModuleRules, assertUniqueNames, cue, rawTimeline } from "./fixtures.js";

// A slide of `ms` at `fps` with an optional transition into it and one cue.
function slide(ms, { fps = 30, transition, index = 1, lines = ["slide " + index] } = {}) {
  const frames = Math.max(1, Math.ceil((ms * fps) / 1000));
  const raw = rawTimeline({
    slide_index: index,
    fps,
    duration_ms: ms,
    duration_frames: frames,
    subtitles: { enabled: true, mode: "line", cues: [cue(0, ms, lines)] },
  });
  if (transition) raw.transition = transition;
  return { timeline: parseTimeline(raw), actions: [] };
}

const fadeCross = (before = 300, after = 300) => ({ effect: "fade_cross", duration_ms: before + after, before_ms: before, after_ms: after });

const ease = (x) => (x < 0.5 ? 4 * x * x * x : 1 - Math.pow(-2 * x + 2, 3) / 2);

function opacities(frame) {
  return frame.layers.map((layer) => layer.style.opacity);
}

test("msToFrames rounds halves up", () => {
  assert.deepEqual([msToFrames(300, 30), msToFrames(600, 30), msToFrames(300, 60), msToFrames(50, 30), msToFrames(16, 30)], [9, 18, 18, 2, 0]);
});

test("the slide table starts each slide after the previous one", () => {
  const table = prepareProject([slide(4000), slide(1000, { index: 2 }), slide(34, { index: 3 })]);
  assert.equal(table.fps, 30);
  assert.deepEqual(table.starts, [0, 120, 150]);
  assert.equal(table.total, 152);
  assert.deepEqual([0, 119, 120, 149, 150, 151].map((g) => projectFrameAt(table, g).owner), [0, 0, 1, 1, 2, 2]);
  assert.equal(projectFrameAt(table, 125).layers[0].state.frame, 5);
});

test("the video fades in from black over 300 ms and out over 600 ms", () => {
  const table = prepareProject([slide(4000)]);
  const fadeAt = (g) => opacities(projectFrameAt(table, g))[0];
  assert.equal(fadeAt(0), 0);
  assert.equal(projectFrameAt(table, 0).backdrop, "#000000");
  for (let g = 1; g < 9; g++) assert.ok(fadeAt(g) > fadeAt(g - 1) && fadeAt(g) < 1, "intro " + g);
  assert.equal(fadeAt(9), 1, "frame 9 is the first at full opacity");
  assert.equal(projectFrameAt(table, 9).backdrop, null);
  assert.equal(fadeAt(101), 1);
  for (let g = 102; g < 120; g++) assert.ok(fadeAt(g) < 1, "outro " + g);
  assert.equal(fadeAt(119), 0, "the last frame is black");

  const at60 = prepareProject([slide(4000, { fps: 60 })]);
  assert.ok(opacities(projectFrameAt(at60, 17))[0] < 1);
  assert.equal(opacities(projectFrameAt(at60, 18))[0], 1);
  assert.ok(opacities(projectFrameAt(at60, 240 - 36))[0] < 1);
  assert.equal(opacities(projectFrameAt(at60, 240 - 37))[0], 1);
});

test("a video shorter than intro plus outro takes the smaller fade per frame", () => {
  const table = prepareProject([slide(500)]); // 15 frames
  for (let g = 0; g < 15; g++) {
    const expected = Math.min(g < 9 ? ease(g / 9) : 1, ease((14 - g) / 18));
    assert.equal(opacities(projectFrameAt(table, g))[0], expected, "frame " + g);
  }
});

test("a 600 ms fade_cross split 300/300 runs over 9 frames on each side of the boundary", () => {
  const table = prepareProject([slide(4000), slide(4000, { index: 2, transition: fadeCross() })]);
  assert.equal(projectFrameAt(table, 110).layers.length, 1);
  for (let g = 111; g < 129; g++) {
    const frame = projectFrameAt(table, g);
    assert.deepEqual(frame.layers.map((l) => l.slideIndex), [0, 1], "incoming on top at " + g);
  }
  assert.equal(projectFrameAt(table, 129).layers.length, 1);

  const boundary = projectFrameAt(table, 120);
  assert.equal(boundary.owner, 1);
  assert.deepEqual(opacities(boundary), [1, 0.5], "p = 0.5 at the boundary");
  assert.equal(boundary.layers[0].state.frame, 119, "the outgoing slide holds its last frame");
  assert.deepEqual(boundary.subtitleLines, ["slide 2"], "subtitles switch with the owner");
  const before = projectFrameAt(table, 115);
  assert.equal(before.owner, 0);
  assert.equal(before.layers[1].state.frame, 0, "the incoming slide waits on its frame 0");
  assert.deepEqual(before.subtitleLines, ["slide 1"]);
});

test("a transition with before_ms 0 starts at the incoming slide's first frame", () => {
  const table = prepareProject([slide(4000), slide(4000, { index: 2, transition: fadeCross(0, 600) })]);
  assert.equal(projectFrameAt(table, 119).layers.length, 1);
  const first = projectFrameAt(table, 120);
  assert.deepEqual(first.layers.map((l) => [l.slideIndex, l.style.opacity]), [[0, 1], [1, 0]], "still outgoing look at p = 0");
  assert.equal(projectFrameAt(table, 138).layers.length, 1);
});

test("uncover and zoom_out draw the incoming slide below; a white dip shows the backdrop", () => {
  for (const effect of [{ effect: "uncover", param: "left" }, { effect: "zoom_out" }]) {
    const transition = { ...effect, duration_ms: 600, before_ms: 300, after_ms: 300 };
    const table = prepareProject([slide(4000), slide(4000, { index: 2, transition })]);
    assert.deepEqual(projectFrameAt(table, 120).layers.map((l) => l.slideIndex), [1, 0], effect.effect);
  }
  const dip = { effect: "dip", param: "white", duration_ms: 600, before_ms: 300, after_ms: 300 };
  const table = prepareProject([slide(4000), slide(4000, { index: 2, transition: dip })]);
  const middle = projectFrameAt(table, 120);
  assert.deepEqual(opacities(middle), [0, 0]);
  assert.equal(middle.backdrop, "#FFFFFF");
  assert.ok(middle.key.endsWith("#1##FFFFFF"));
});

test("the fade keeps a transition's backdrop", () => {
  const dip = { effect: "dip", param: "white", duration_ms: 600, before_ms: 300, after_ms: 300 };
  const table = prepareProject([slide(400), slide(4000, { index: 2, transition: dip })]);
  assert.equal(projectFrameAt(table, 1).backdrop, "#000000", "before the dip");
  const inside = projectFrameAt(table, 5);
  assert.equal(inside.backdrop, "#FFFFFF", "inside the dip, during the intro fade");
  assert.deepEqual(opacities(inside), [(1 - ease((2 * 2) / 18)) * ease(5 / 9), 0], "dip times fade");
});

test("start-up refuses a table the clock cannot play", () => {
  const cases = [
    [[], "slides: no slides"],
    [[slide(4000, { transition: fadeCross() })], "slides[0].transition: first slide has no previous slide"],
    [[slide(300), slide(4000, { index: 2, transition: fadeCross(400, 200) })], "slides[1].transition.before_ms: longer than the previous slide"],
    [[slide(4000), slide(4000), slide(200, { index: 3, transition: fadeCross(100, 300) })], "slides[2].transition.after_ms: longer than the slide"],
    [[slide(4000), slide(4000, { fps: 60, index: 2 })], "slides[1].fps: differs from slide 0"],
  ];
  for (const [slides, message] of cases) assertContract(() => prepareProject(slides), "E402", message);
  // Exactly as long as the neighbour is allowed.
  assert.doesNotThrow(() => prepareProject([slide(300), slide(4000, { index: 2, transition: fadeCross(300, 300) })]));
});

test("frames outside the video are refused", () => {
  const table = prepareProject([slide(1000)]);
  for (const g of [-1, 30, 1.5, NaN]) assertContract(() => projectFrameAt(table, g), "E402", "frame: outside the video");
});

test("renderAt's frame index is held inside the video", () => {
  const table = prepareProject([slide(4000)]);
  const cases = [[-500, 0], [-16, 0], [0, 0], [50, 2], [(7 * 1000) / 30, 7], [3999, 119], [1e9, 119]];
  for (const [tMs, g] of cases) assert.equal(frameIndexAt(table, tMs), g, "t=" + tMs);
});

test("keys change with every visible change and repeat for still frames", () => {
  const table = prepareProject([slide(4000), slide(4000, { index: 2, transition: fadeCross() })]);
  const keys = [];
  for (let g = 111; g < 129; g++) keys.push(projectFrameAt(table, g).key);
  assert.equal(new Set(keys).size, keys.length, "each transition frame differs");

  const still = new Set();
  for (let g = 9; g < 111; g++) still.add(projectFrameAt(table, g).key);
  assert.equal(still.size, 1, "a still slide shares one key");
  const state = projectFrameAt(table, 50).layers[0].state;
  assert.equal(projectFrameAt(table, 50).key, "0:" + state.key + "@1.000,0.0,0.0,1.0000,#0#-");
  assert.notEqual(projectFrameAt(table, 8).key, projectFrameAt(table, 9).key, "the fade enters the key");
});

test("project.js follows the page module rules", () => {
  assertPageModuleRules("project.js");
  assertUniqueNames("project.js");
});

test("the keys of a list of times are the keys renderAt paints, the frames held inside the video", () => {
  const table = prepareProject([slide(1000), slide(1000, { index: 2, transition: fadeCross() })]);
  const times = [0, 33, 1000, 1966, -5, 99999, 300, 33];
  const keys = projectKeysAt(table, times);
  assert.deepEqual(keys, times.map((t) => projectFrameAt(table, frameIndexAt(table, t)).key));
  assert.equal(keys[4], keys[0]);
  assert.equal(keys[5], projectFrameAt(table, table.total - 1).key);
  assert.deepEqual(projectKeysAt(table, []), []);
});
