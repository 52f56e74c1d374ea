import assert from "node:assert/strict";
import { test } from "node:test";
import { activeEvent, cameraActionsAt, elementOpacities, frameCount, frameStateAt, visibleElementSpids } from "../frame.js";
import { prepareProject, projectFrameAt } from "../project.js";
import { parseTimeline } from "../timeline.js";
import { assertContract, assertPageModuleRules, assertUniqueNames, cue, event, rawTimeline } from "./fixtures.js";

// A 6 s slide at 30 fps: a zoom with a highlight colour, a pan, a callout,
// element 5 revealed and hidden again, two cues.
const ACTIONS = [
  { type: "zoom_and_highlight", bbox: [0.4, 0.4, 0.2, 0.2], scale: 2, highlight: "pulse_border_teal", color: "#0F766E" },
  { type: "pan_and_zoom", bbox: [0.05, 0.4, 0.9, 0.2], scale: 1, highlight: "glow_amber" },
  { type: "callout_arrow", bbox: [0.7, 0.7, 0.2, 0.2], scale: 1 },
  { type: "reveal", scale: 1, elementSpid: 5, effect: "fade" },
  { type: "hide", scale: 1, elementSpid: 5 },
];
const TIMELINE = parseTimeline(rawTimeline({
  slide_index: 2,
  duration_ms: 6000,
  duration_frames: 180,
  events: [
    event(0, 44, { action_index: 0 }),
    event(10, 40, { track: "element:5", action_index: 3, type: "reveal" }),
    event(60, 89, { action_index: 1, type: "pan_and_zoom" }),
    event(90, 95, { track: "element:5", action_index: 4, type: "hide" }),
    event(105, 149, { action_index: 2, type: "callout_arrow" }),
  ],
  subtitles: { enabled: true, mode: "line", cues: [cue(0, 1500, ["first"]), cue(1500, 3000, ["second", "line"])] },
}));

const stateAt = (frame, timeline = TIMELINE, actions = ACTIONS) => frameStateAt({ timeline, actions, frame });

test("slide frame keys of the fixture at phase boundaries", () => {
  // Zoom 0..1500 ms (500 ms phases), bridge, pan 2000..3000 ms (250 ms phases,
  // no exit), bridge, callout 3500..5000 ms (hidden for its last 500 ms).
  const keys = {
    0: "2|1.0000|0.0|0.0|0.4000,0.4000,0.2000,0.2000@0.000|0|0.000|0|zoom_and_highlight|pulse_border_teal|#0F766E|0.000|-|", // 0 ms
    9: "2|1.7440|-714.2|-401.8|0.4000,0.4000,0.2000,0.2000@0.743|0|0.000|0|zoom_and_highlight|pulse_border_teal|#0F766E|0.600|-|", // 300 ms
    18: "2|2.0000|-960.0|-540.0|0.4000,0.4000,0.2000,0.2000@0.694|0|0.000|0|zoom_and_highlight|pulse_border_teal|#0F766E|1.000|-||5@0.267", // 600 ms
    30: "2|2.0000|-960.0|-540.0|0.4000,0.4000,0.2000,0.2000@0.317|0|0.000|0|zoom_and_highlight|pulse_border_teal|#0F766E|1.000|-||5@0.667", // 1000 ms
    40: "2|2.0000|-960.0|-540.0|0.4000,0.4000,0.2000,0.2000@0.792|0|0.000|0|zoom_and_highlight|pulse_border_teal|#0F766E|1.000|-|5", // 1333 ms
    44: "2|2.0000|-960.0|-540.0|0.4000,0.4000,0.2000,0.2000@0.960|0|0.000|0|zoom_and_highlight|pulse_border_teal|#0F766E|1.000|-|5", // 1466 ms
    45: "2|2.0000|-960.0|-540.0|0.4000,0.4000,0.2000,0.2000@0.983|1|0.000|-1|-|-|-|-|-|5", // 1500 ms
    52: "2|1.9190|-641.4|-496.3|0.0500,0.4000,0.9000,0.2000@0.405|1|0.000|-1|-|-|-|-|-|5", // 1733 ms
    60: "2|1.8000|-172.8|-432.0|0.0500,0.4000,0.9000,0.2000@0.650|1|0.000|1|pan_and_zoom|glow_amber|-|0.000|-|5", // 2000 ms
    67: "2|1.8000|-172.8|-432.0|0.0500,0.4000,0.9000,0.2000@0.972|1|0.000|1|pan_and_zoom|glow_amber|-|0.466|-|5", // 2233 ms
    75: "2|1.8000|-349.2|-432.0|0.0500,0.4000,0.9000,0.2000@0.856|1|0.000|1|pan_and_zoom|glow_amber|-|1.000|-|5", // 2500 ms
    82: "2|1.8000|-1148.4|-432.0|0.0500,0.4000,0.9000,0.2000@0.469|1|0.000|1|pan_and_zoom|glow_amber|-|1.000|-|5", // 2733 ms
    89: "2|1.8000|-1362.8|-432.0|0.0500,0.4000,0.9000,0.2000@0.304|1|0.000|1|pan_and_zoom|glow_amber|-|1.000|-|5", // 2966 ms
    90: "2|1.8000|-1363.2|-432.0|0.0500,0.4000,0.9000,0.2000@0.317|-1|0.000|-1|-|-|-|-|-|5", // 3000 ms
    92: "2|1.7926|-1350.7|-428.0|0.7000,0.7000,0.2000,0.2000@0.009|-1|0.000|-1|-|-|-|-|-||5@0.600", // 3066 ms
    97: "2|1.4762|-811.4|-257.1|0.7000,0.7000,0.2000,0.2000@0.405|-1|0.000|-1|-|-|-|-|-|", // 3233 ms
    105: "2|1.0000|0.0|0.0|0.7000,0.7000,0.2000,0.2000@0.650|-1|0.000|2|callout_arrow|-|-|-|0.000|", // 3500 ms
    120: "2|1.0000|0.0|0.0|0.7000,0.7000,0.2000,0.2000@0.856|-1|0.000|2|callout_arrow|-|-|-|1.000|", // 4000 ms
    135: "2|1.0000|0.0|0.0|0.7000,0.7000,0.2000,0.2000@0.317|-1|0.000|2|callout_arrow|-|-|-|1.000|", // 4500 ms
    136: "2|1.0000|0.0|0.0|0.7000,0.7000,0.2000,0.2000@0.339|-1|0.000|2|callout_arrow|-|-|-|-|", // 4533 ms
    149: "2|1.0000|0.0|0.0|0.7000,0.7000,0.2000,0.2000@0.001|-1|0.000|2|callout_arrow|-|-|-|-|", // 4966 ms
    150: "2|1.0000|0.0|0.0|0.7000,0.7000,0.2000,0.2000@0.000|-1|0.000|-1|-|-|-|-|-|", // 5000 ms
    179: "2|1.0000|0.0|0.0|-|-1|0.000|-1|-|-|-|-|-|", // 5966 ms
  };
  for (const [frame, key] of Object.entries(keys)) assert.equal(stateAt(Number(frame)).key, key, "frame " + frame);
});

test("frame state fields at a zoom frame", () => {
  const state = stateAt(30);
  assert.equal(state.slide, 2);
  assert.equal(state.frame, 30);
  assert.equal(state.timeMs, 1000);
  assert.equal(state.actionIndex, 0);
  assert.equal(state.actionType, "zoom_and_highlight");
  assert.equal(state.highlight, "pulse_border_teal");
  assert.equal(state.highlightColor, "#0F766E");
  assert.equal(state.highlightProgress, 1);
  assert.equal(state.callout, null);
  assert.equal(state.cueIndex, 0);
  assert.deepEqual(state.cueLines, ["first"]);
  assert.deepEqual(state.visibleElements, [], "fading in");
  assert.deepEqual(state.fadingElements, [[5, 2 / 3]]);
  assert.equal(state.camera.scale, 2);
  assert.equal(frameCount(TIMELINE), 180);
});

test("highlight progress ramps over 500 ms from the unrounded event start", () => {
  const timeline = parseTimeline(rawTimeline({ events: [event(1, 100)] }));
  const actions = [{ type: "zoom_and_highlight", bbox: [0, 0, 0.5, 0.5], scale: 1.5, highlight: "shadow_focus" }];
  assert.equal(stateAt(1, timeline, actions).highlightProgress, 0, "33 ms is before the start at 33.3 ms");
  assert.equal(stateAt(4, timeline, actions).highlightProgress, (133 - 1000 / 30) / 500);
  assert.equal(stateAt(20, timeline, actions).highlightProgress, 1);
  assert.equal(stateAt(20, timeline, actions).highlightColor, null, "no colour without one in the action");
  const plain = [{ type: "zoom_and_highlight", bbox: [0, 0, 0.5, 0.5], scale: 1.5, color: "#0F766E" }];
  assert.equal(stateAt(20, timeline, plain).highlightColor, null, "a colour without a style is not used");
  assert.equal(stateAt(20, timeline, plain).highlightProgress, 0);
});

test("a callout grows over 500 ms and hides for the exit phase", () => {
  // Callout frames 105..149: 3500 ms to 5000 ms, exit phase 500 ms.
  const cases = [[104, null], [105, 0], [112, (3733 - 3500) / 500], [120, 1], [135, 1], [136, null], [149, null]];
  for (const [frame, progress] of cases) {
    const callout = stateAt(frame).callout;
    if (progress === null) assert.equal(callout, null, "frame " + frame);
    else assert.deepEqual(callout, { bbox: [0.7, 0.7, 0.2, 0.2], progress }, "frame " + frame);
  }
});

test("elements: a reveal shows from its start frame, a hide hides from its start frame", () => {
  const plain = ACTIONS.map((a) => (a.type === "reveal" ? { ...a, effect: undefined } : a));
  const fadeless = parseTimeline(rawTimeline({
    duration_ms: 6000,
    duration_frames: 180,
    events: [
      event(10, 40, { track: "element:5", action_index: 3, type: "reveal" }),
      event(90, 90, { track: "element:5", action_index: 4, type: "hide" }),
    ],
  }));
  const cases = [[0, []], [9, []], [10, [5]], [40, [5]], [89, [5]], [90, []], [179, []]];
  for (const [frame, visible] of cases) assert.deepEqual(visibleElementSpids(fadeless, plain, frame), visible, "frame " + frame);

  const actions = [{ type: "hide", scale: 1, elementSpid: 9 }, { type: "reveal", scale: 1, elementSpid: 3 }, { type: "zoom_and_highlight", scale: 1, elementSpid: 7 }];
  const timeline = parseTimeline(rawTimeline({
    events: [event(50, 60, { track: "element:9", action_index: 0, type: "hide" }), event(20, 30, { track: "element:3", action_index: 1, type: "reveal" })],
  }));
  assert.deepEqual(visibleElementSpids(timeline, actions, 0), [7, 9], "an element without a reveal starts visible");
  assert.deepEqual(visibleElementSpids(timeline, actions, 30), [3, 7, 9]);
  assert.deepEqual(visibleElementSpids(timeline, actions, 60), [3, 7], "hidden at the end of its fade");

  // An emphasis (a "pulse" reveal) leaves its element on the slide before it;
  // a build step hides its element until the step like a reveal does.
  const marked = [
    { type: "reveal", scale: 1, elementSpid: 4, effect: "pulse" },
    { type: "build_step", scale: 1, elementSpid: 6 },
    { type: "reveal", scale: 1, elementSpid: 8, effect: "fade" },
  ];
  const steps = parseTimeline(rawTimeline({
    events: [
      event(20, 30, { track: "element:4", action_index: 0, type: "reveal" }),
      event(40, 50, { track: "element:6", action_index: 1, type: "build_step" }),
      event(60, 70, { track: "element:8", action_index: 2, type: "reveal" }),
    ],
  }));
  const seen = [[0, [4]], [39, [4]], [40, [4, 6]], [59, [4, 6]], [60, [4, 6]], [70, [4, 6, 8]]];
  for (const [frame, visible] of seen) assert.deepEqual(visibleElementSpids(steps, marked, frame), visible, "frame " + frame);
});

test("a fade reveal and a hide move the opacity over their events; pulse and no effect show at once", () => {
  const actions = [
    { type: "reveal", scale: 1, elementSpid: 3, effect: "fade" },
    { type: "hide", scale: 1, elementSpid: 3 },
    { type: "reveal", scale: 1, elementSpid: 4 },
    { type: "reveal", scale: 1, elementSpid: 6, effect: "pulse" },
  ];
  const words = [{ start_ms: 0, end_ms: 3000, text: "words", words: [{ text: "one", start_ms: 100, end_ms: 400 }] }];
  const timeline = parseTimeline(rawTimeline({
    speech: words,
    events: [
      event(20, 38, { track: "element:3", action_index: 0, type: "reveal" }),
      event(60, 78, { track: "element:3", action_index: 1, type: "hide" }),
      event(30, 48, { track: "element:4", action_index: 2, type: "reveal" }),
      event(40, 58, { track: "element:6", action_index: 3, type: "reveal" }),
    ],
  }));
  const cases = [
    [19, { 3: 0, 4: 0, 6: 1 }],
    [20, { 3: 0, 4: 0, 6: 1 }],
    [29, { 3: 0.5, 4: 0, 6: 1 }],
    [30, { 3: 10 / 18, 4: 1, 6: 1 }],
    [38, { 3: 1, 4: 1, 6: 1 }],
    [60, { 3: 1, 4: 1, 6: 1 }],
    [69, { 3: 0.5, 4: 1, 6: 1 }],
    [78, { 3: 0, 4: 1, 6: 1 }],
  ];
  for (const [frame, want] of cases) {
    const got = Object.fromEntries([...elementOpacities(timeline, actions, frame)].map(([k, v]) => [k, v]));
    assert.deepEqual(got, want, "frame " + frame);
  }
  const mid = stateAt(29, timeline, actions);
  assert.deepEqual([mid.visibleElements, mid.fadingElements], [[6], [[3, 0.5]]]);
  assert.match(mid.key, /\|6\|3@0\.500$/);
  assert.equal(stateAt(19, timeline, actions).key.endsWith("|6"), true, "no fade: the key as before");
});

test("an element event within the slide's entrance and not after the first word is in effect from the first frame", () => {
  const actions = [{ type: "hide", scale: 1, elementSpid: 3 }, { type: "reveal", scale: 1, elementSpid: 4, effect: "fade" }];
  // Lead-in 300 ms: the entrance is frames 0..9.
  const speech = (ms) => [{ start_ms: 0, end_ms: 3000, text: "w", words: [{ text: "w", start_ms: ms, end_ms: ms + 300 }] }];
  const at = (start, wordMs) => parseTimeline(rawTimeline({
    speech: speech(wordMs),
    events: [
      event(start, start + 18, { track: "element:3", action_index: 0, type: "hide" }),
      event(start, start + 18, { track: "element:4", action_index: 1, type: "reveal" }),
    ],
  }));
  const cases = [
    ["at the lead-in, before the first word", at(9, 50), [[0, [4]], [9, [4]], [40, [4]]]],
    ["at the slide's start", at(0, 50), [[0, [4]]]],
    ["after the lead-in", at(10, 50), [[0, [3]], [9, [3]], [28, [4]]]],
    ["at the first word", at(9, 0), [[0, [4]]]],
  ];
  for (const [name, timeline, seen] of cases) {
    for (const [frame, visible] of seen) assert.deepEqual(visibleElementSpids(timeline, actions, frame, 300), visible, name + ", frame " + frame);
  }
  const silent = parseTimeline(rawTimeline({ events: [event(9, 27, { track: "element:3", action_index: 0, type: "hide" })] }));
  assert.deepEqual(visibleElementSpids(silent, actions.slice(0, 1), 0, 300), [], "a slide without words");
  // A slide entered by a cut has no entrance: its events play at their frames.
  assert.deepEqual(visibleElementSpids(at(0, 50), actions, 0, 0), [3]);
  assert.deepEqual(visibleElementSpids(at(9, 50), actions, 0), [3], "no transition: a cut");
  // A transition's second half is the entrance; the lead-in's margin after it is not.
  const faded = (start) => ({ ...at(start, 50), transition: { effect: "fade_cross", param: null, duration_ms: 400, before_ms: 200, after_ms: 200 } });
  assert.deepEqual(visibleElementSpids(faded(6), actions, 0), [4], "within the transition");
  assert.deepEqual(visibleElementSpids(faded(9), actions, 0), [3], "after it");
  // The video's first slide fades in: the project clock says it is entered.
  const table = prepareProject([{ timeline: at(9, 50), actions }, { timeline: at(9, 50), actions }]);
  assert.deepEqual(projectFrameAt(table, 0).layers[0].state.visibleElements, [4], "the first slide");
  assert.deepEqual(projectFrameAt(table, table.starts[1]).layers[0].state.visibleElements, [3], "the second, after a cut");
});

test("cues follow the slide time and are never up with subtitles disabled", () => {
  assert.deepEqual([stateAt(44).cueIndex, stateAt(45).cueIndex, stateAt(89).cueIndex, stateAt(90).cueIndex], [0, 1, 1, -1]);
  assert.deepEqual(stateAt(90).cueLines, []);
  const quiet = parseTimeline(rawTimeline({ subtitles: { enabled: false, mode: "line", cues: [cue(0, 4000)] } }));
  for (const frame of [0, 60, 119]) {
    assert.equal(stateAt(frame, quiet, []).cueIndex, -1);
    assert.deepEqual(stateAt(frame, quiet, []).cueLines, []);
  }
});

test("camera windows come from camera events that name an action", () => {
  const timeline = parseTimeline(rawTimeline({
    events: [event(0, 9, { action_index: 7 }), event(5, 8, { track: "overlay" }), event(30, 40, { action_index: 1 })],
  }));
  const actions = [{ type: "camera_overview", scale: 1 }, { type: "pan_and_zoom", bbox: [0, 0, 1, 0.5], scale: 1.2 }];
  assert.deepEqual(cameraActionsAt(timeline, actions), [
    { startMs: 1000, endMs: 1367, scale: 1.2, bbox: [0, 0, 1, 0.5], highlight: undefined, pan: true },
  ]);
  assert.equal(activeEvent(timeline, 6), timeline.events[0], "only camera events are active");
  assert.equal(activeEvent(timeline, 20), null);
  const overview = parseTimeline(rawTimeline({ events: [event(0, 9)] }));
  assert.deepEqual(cameraActionsAt(overview, actions), [{ startMs: 0, endMs: 334, scale: 1 }]);
});

test("frameStateAt refuses frames outside the slide and events without their action", () => {
  for (const frame of [-1, 180, 1.5, NaN, "3"]) {
    assertContract(() => stateAt(frame), "E402", "frame: outside timeline duration");
  }
  const timeline = parseTimeline(rawTimeline({ events: [event(0, 10, { action_index: 4 })] }));
  assertContract(() => stateAt(5, timeline, []), "E402", "actions[4]: event references a missing action");
  assert.equal(stateAt(11, timeline, []).actionIndex, -1, "outside the event nothing is looked up");
});

test("frame.js follows the page module rules", () => {
  assertPageModuleRules("frame.js");
  assertUniqueNames("frame.js");
});
