import assert from "node:assert/strict";
import { test } from "node:test";
import {
  OVERVIEW, SUBTITLE_BAND, cameraAt, cameraPhaseMs, canvasBox, clamp, contentScale, cueAt, easeInOutCubic, focusSpan,
  focusState, framed, frameKey, mixCamera, mixHold,
} from "../core.js";
import { assertPageModuleRules, assertUniqueNames } from "./fixtures.js";

const BOX = [0.4, 0.4, 0.2, 0.2];
const zoom = (startMs, endMs, changes = {}) => ({ startMs, endMs, scale: 2, bbox: BOX, highlight: "glow_amber", pan: false, ...changes });
const overviewWindow = (startMs, endMs) => ({ startMs, endMs, scale: 1 });
const ZOOMED = framed(2, 0.5, 0.5, BOX); // tx -960, ty -540

function assertClose(actual, expected, message) {
  assert.ok(Math.abs(actual - expected) < 1e-9, message + ": " + actual + " vs " + expected);
}

function assertCamera(actual, expected, message) {
  assertClose(actual.scale, expected.scale, message + " scale");
  assertClose(actual.tx, expected.tx, message + " tx");
  assertClose(actual.ty, expected.ty, message + " ty");
  if (expected.highlight === null) {
    assert.equal(actual.highlight, null, message + " highlight");
  } else if (expected.highlight !== undefined) {
    assert.deepEqual(actual.highlight.bbox, expected.highlight.bbox, message + " bbox");
    assertClose(actual.highlight.opacity, expected.highlight.opacity, message + " opacity");
  }
}

const wave = (sinceStartMs) => 0.65 + 0.35 * Math.sin((sinceStartMs / 1000) * Math.PI * 2 * 0.8);

test("easing, clamping and the content scale", () => {
  const cases = [[-1, 0], [0, 0], [0.25, 0.0625], [0.5, 0.5], [0.75, 0.9375], [1, 1], [2, 1]];
  for (const [x, y] of cases) assertClose(easeInOutCubic(x), y, "ease " + x);
  assert.equal(clamp(5, 0, 1), 1);
  assert.equal(clamp(-5, 0, 1), 0);
  assert.equal(contentScale(true), 0.8200000000000001);
  assert.equal(String(contentScale(true)), "0.8200000000000001");
  assert.equal(contentScale(false), 1);
});

test("camera phases are 600 ms for a zoom and 400 ms for a pan, at most a third or a quarter", () => {
  assert.equal(cameraPhaseMs(false, 3000), 600);
  assert.equal(cameraPhaseMs(false, 900), 300);
  assert.equal(cameraPhaseMs(true, 800), 200);
  assert.equal(cameraPhaseMs(true, 3000), 400);
});

test("mixing fades the highlight in a camera move and keeps it in a hold", () => {
  const half = mixCamera(OVERVIEW, ZOOMED, 0.5);
  assertCamera(half, { scale: 1.5, tx: -480, ty: -270, highlight: { bbox: BOX, opacity: 0.5 } }, "to zoom");
  const out = mixCamera(ZOOMED, OVERVIEW, 0.25);
  assertCamera(out, { scale: 2 - 0.0625, tx: -960 * 0.9375, ty: -540 * 0.9375, highlight: { bbox: BOX, opacity: 0.9375 } }, "from zoom");
  assert.equal(mixCamera(OVERVIEW, OVERVIEW, 0.5).highlight, null);
  assert.equal(mixHold(OVERVIEW, ZOOMED, 0).highlight.opacity, 1);
});

test("framing centres the box as far as the slide edges allow", () => {
  const cases = [
    { name: "right edge at 1.5", a: { scale: 1.5, bbox: [0.9, 0.45, 0.1, 0.1] }, tx: -960, ty: -270 },
    { name: "top-left", a: { scale: 2, bbox: [0, 0, 0.1, 0.1] }, tx: 0, ty: 0 },
    { name: "bottom-right at 2", a: { scale: 2, bbox: [0.9, 0.9, 0.1, 0.1] }, tx: -1920, ty: -1080 },
    { name: "centre at 2", a: { scale: 2, bbox: BOX }, tx: -960, ty: -540 },
    { name: "scale below 1 is raised to 1", a: { scale: 0.5, bbox: BOX }, tx: 0, ty: 0 },
  ];
  for (const { name, a, tx, ty } of cases) {
    const state = focusState(a);
    assert.equal(state.tx, tx, name + " tx");
    assert.equal(state.ty, ty, name + " ty");
    assert.deepEqual(state.highlight, { bbox: a.bbox, opacity: 1 }, name);
  }
  assert.equal(focusState({ scale: 2 }), OVERVIEW);
  assert.deepEqual(focusSpan({ scale: 2 }), [OVERVIEW, OVERVIEW]);
});

// The slide's drawn rectangle on the stage for a camera state: the camera moves the slide
// inside the content box, which the stage shrinks by `content` about its top centre.
function drawnSlide(camera, content) {
  const x = (v) => 960 + content * (v - 960);
  return {
    left: x(camera.tx), right: x(camera.tx + 1920 * camera.scale),
    top: content * camera.ty, bottom: content * (camera.ty + 1080 * camera.scale),
  };
}

test("with subtitles the clamps keep the stage above the subtitle band inside the slide", () => {
  const content = contentScale(true);
  const band = 1080 * content; // 885.6: the subtitle band starts here
  const cases = [
    { name: "zoom to the left edge", a: { scale: 1.5, bbox: [0, 0.45, 0.1, 0.1] } },
    { name: "zoom to the right edge", a: { scale: 1.5, bbox: [0.9, 0.45, 0.1, 0.1] } },
    { name: "zoom to the top edge", a: { scale: 1.5, bbox: [0.45, 0, 0.1, 0.1] } },
    { name: "zoom to the bottom edge", a: { scale: 1.5, bbox: [0.45, 0.9, 0.1, 0.1] } },
    { name: "zoom to the bottom-right corner", a: { scale: 1.8, bbox: [0.9, 0.9, 0.1, 0.1] } },
    { name: "zoom to the centre", a: { scale: 1.5, bbox: BOX } },
    { name: "pan along the bottom", a: { scale: 1.5, pan: true, bbox: [0, 0.85, 1, 0.15] } },
    { name: "pan down the right edge", a: { scale: 1.5, pan: true, bbox: [0.92, 0, 0.08, 1] } },
  ];
  for (const { name, a } of cases) {
    for (const [i, state] of focusSpan(a, content).entries()) {
      const r = drawnSlide(state, content);
      const at = name + (i === 0 ? " (start)" : " (end)");
      assert.ok(r.left <= 1e-9 && r.right >= 1920 - 1e-9, at + ": x " + r.left + ".." + r.right);
      assert.ok(r.top <= 1e-9 && r.bottom >= band - 1e-9, at + ": y " + r.top + ".." + r.bottom);
    }
  }
  // The box still comes as close to the centre as the edges allow.
  const right = focusState({ scale: 1.5, bbox: [0.9, 0.45, 0.1, 0.1] }, content);
  assertClose(drawnSlide(right, content).right, 1920, "right edge on the stage edge");
  // A slide too narrow to cover the stage stays centred, as the overview has it at scale 1.
  assert.equal(focusState({ scale: 1, bbox: [0.9, 0.45, 0.1, 0.1] }, content).tx, 0);
  const narrow = drawnSlide(focusState({ scale: 1.1, bbox: [0.9, 0.45, 0.1, 0.1] }, content), content);
  assertClose(narrow.left, 1920 - narrow.right, "centred between equal margins");
});

test("without subtitles the framing is the plain canvas clamp", () => {
  for (const scale of [1, 1.25, 1.5, 1.8, 2.5]) {
    for (const cx of [0, 0.13, 0.5, 0.77, 1]) {
      for (const cy of [0, 0.31, 0.5, 0.9, 1]) {
        const state = framed(scale, cx, cy, BOX);
        assert.equal(state.tx, clamp(960 - cx * 1920 * scale, 1920 - 1920 * scale, 0), scale + " " + cx);
        assert.equal(state.ty, clamp(540 - cy * 1080 * scale, 1080 - 1080 * scale, 0), scale + " " + cy);
        assert.deepEqual(framed(scale, cx, cy, BOX, 1), state);
      }
    }
  }
});

test("a pan chooses its scale and direction from the box", () => {
  const [wideFrom, wideTo] = focusSpan({ scale: 1, pan: true, bbox: [0.05, 0.4, 0.9, 0.2] });
  assert.equal(wideFrom.scale, 1.8);
  assert.equal(wideFrom.ty, wideTo.ty, "wide box moves horizontally");
  assert.ok(wideTo.tx < wideFrom.tx);
  assertClose(wideFrom.tx, 960 - (0.05 + 1 / 3.6) * 1920 * 1.8, "starts at the left end");

  const [tallFrom, tallTo] = focusSpan({ scale: 1, pan: true, bbox: [0.45, 0.05, 0.1, 0.9] });
  assert.equal(tallFrom.tx, tallTo.tx, "tall box moves vertically");
  assert.notEqual(tallFrom.ty, tallTo.ty);

  const [flatFrom, flatTo] = focusSpan({ scale: 1, pan: true, bbox: [0.4, 0.4, 0, 0.2] });
  assert.deepEqual(flatFrom, flatTo, "zero width at scale 1 does not move");
  assert.equal(flatFrom.scale, 1);

  // At scale 1.5 the view is 2/3 of the slide: the centre drifts from 0.4 to 0.6.
  const [driftFrom, driftTo] = focusSpan({ scale: 1.5, pan: true, bbox: [0.4, 0.4, 0, 0.2] });
  assert.equal(driftFrom.scale, 1.5);
  assertClose(driftFrom.ty, 540 - 0.4 * 1080 * 1.5, "drift start");
  assertClose(driftTo.ty, 540 - 0.6 * 1080 * 1.5, "drift end");
  assertClose(driftFrom.tx, driftTo.tx, "drift is vertical for a tall box");
});

test("a lone zoom enters over its phase, holds with a pulse and leaves", () => {
  const a = zoom(1000, 4000);
  const cases = [
    { t: 999, camera: OVERVIEW },
    { t: 1000, camera: { ...OVERVIEW, highlight: { bbox: BOX, opacity: 0 } } },
    { t: 1300, camera: { scale: 1.5, tx: -480, ty: -270, highlight: { bbox: BOX, opacity: 0.5 * wave(300) } } },
    { t: 1600, camera: { ...ZOOMED, highlight: { bbox: BOX, opacity: wave(600) } } },
    { t: 2500, camera: { ...ZOOMED, highlight: { bbox: BOX, opacity: wave(1500) } } },
    { t: 3400, camera: { ...ZOOMED, highlight: { bbox: BOX, opacity: wave(2400) } } },
    { t: 3700, camera: { scale: 1.5, tx: -480, ty: -270, highlight: { bbox: BOX, opacity: 0.5 * wave(2700) } } },
    { t: 4000, camera: { ...OVERVIEW, highlight: { bbox: BOX, opacity: 0 } } },
    { t: 4001, camera: OVERVIEW },
  ];
  for (const { t, camera } of cases) assertCamera(cameraAt([a], t), camera, "t=" + t);
  const short = zoom(0, 900);
  assertCamera(cameraAt([short], 150), { scale: 1.5, tx: -480, ty: -270 }, "900 ms zoom uses 300 ms phases");
});

test("the highlight pulses between 0.3 and 1.0 at 0.8 Hz from the window start", () => {
  const a = zoom(1000, 6000);
  assertClose(cameraAt([a], 1000 + 312.5 + 1250).highlight.opacity, 1, "crest");
  assertClose(cameraAt([a], 1000 + 937.5 + 1250).highlight.opacity, 0.3, "trough");
  assertClose(cameraAt([a], 1000 + 1250 * 2).highlight.opacity, 0.65, "one period later");
});

test("a pan travels from its start to its end framing between its phases", () => {
  const a = { startMs: 0, endMs: 800, scale: 1, bbox: [0.05, 0.4, 0.9, 0.2], pan: true };
  const [from, to] = focusSpan(a);
  assertCamera(cameraAt([a], 200), { ...from, highlight: undefined }, "after a 200 ms entry");
  assertCamera(cameraAt([a], 400), { scale: 1.8, tx: (from.tx + to.tx) / 2, ty: from.ty }, "half way");
  assertCamera(cameraAt([a], 600), { ...to, highlight: undefined }, "before a 200 ms exit");
});

// A box in canvas fractions as the stage paints it under a camera state: the camera moves the
// slide inside the content box, which the stage shrinks by `content` about its top centre.
function paintedBox(camera, [x, y, w, h], content) {
  const across = (v) => 960 + content * (v - 960);
  return {
    left: across(x * 1920 * camera.scale + camera.tx), right: across((x + w) * 1920 * camera.scale + camera.tx),
    top: content * (y * 1080 * camera.scale + camera.ty), bottom: content * ((y + h) * 1080 * camera.scale + camera.ty),
  };
}

test("a pan keeps its box whole in view across its travel and shows all of it along", () => {
  const rect43 = [240, 0, 1440, 1080];
  // Boxes in slide fractions; `travel` is the one axis the pan may move along (null: it holds)
  // and `expect`, where given, the scale it travels at.
  const cases = [
    { name: "4:3 body box", rect: rect43, bbox: [0.05, 0.2, 0.9, 0.62], scale: 1.12, travel: "x", expect: 1 / 0.62 },
    { name: "4:3 body box, taller", rect: rect43, bbox: [0.05, 0.18, 0.9, 0.76], scale: 1.12, travel: "y" },
    { name: "4:3 wide line", rect: rect43, bbox: [0.02, 0.4, 0.96, 0.2], scale: 1, travel: "x", expect: 1.8 },
    { name: "16:9 body box", bbox: [0.05, 0.22, 0.9, 0.7], scale: 1.12, travel: "x", expect: 1.25 / 0.9 },
    { name: "wide", bbox: [0.05, 0.4, 0.9, 0.2], scale: 1, travel: "x", expect: 1.8 },
    { name: "tall", bbox: [0.45, 0.05, 0.1, 0.9], scale: 1, travel: "y", expect: 1.8 },
    { name: "tall and nearly the slide's width", bbox: [0.05, 0, 0.85, 1], scale: 1, travel: "y" },
    { name: "small", bbox: [0.42, 0.45, 0.12, 0.08], scale: 1.5, travel: "x", expect: 1.8 },
    { name: "zero width", bbox: [0.4, 0.4, 0, 0.2], scale: 1, travel: null, expect: 1 },
    { name: "zero width, close", bbox: [0.5, 0.2, 0, 0.6], scale: 1.8, travel: "x" },
  ];
  for (const subtitles of [false, true]) {
    const content = contentScale(subtitles);
    const floor = subtitles ? 1080 * (1 - SUBTITLE_BAND) : 1080;
    for (const { name, rect = null, bbox, scale, travel, expect } of cases) {
      const at = name + (subtitles ? " with subtitles" : "");
      const box = canvasBox(bbox, rect);
      const a = { startMs: 0, endMs: 3000, scale, bbox: box, pan: true };
      const [from, to] = focusSpan(a, content, rect);
      assert.equal(from.scale, to.scale, at);
      assert.ok(from.scale >= 1, at + " scale " + from.scale);
      if (expect !== undefined) assertClose(from.scale, expect, at + " scale");
      if (travel !== "x") assert.equal(from.tx, to.tx, at + " moves across");
      if (travel !== "y") assert.equal(from.ty, to.ty, at + " moves down");

      // Over the travel (between the 400 ms phases) the view reaches both ends of the box.
      let first = Infinity;
      let last = -Infinity;
      for (let t = 0; t <= 3000; t++) {
        const camera = cameraAt([a], t, content, rect);
        const p = paintedBox(camera, box, content);
        const frame = at + " at " + t + " ms: " + [p.left, p.top, p.right, p.bottom].map((v) => v.toFixed(2)).join(", ");
        if (travel !== "y") {
          assert.ok(p.top >= -1e-6 && p.bottom <= floor + 1e-6, frame + ": cut above or below");
        }
        if (travel !== "x") {
          assert.ok(p.left >= -1e-6 && p.right <= 1920 + 1e-6, frame + ": cut left or right");
        }
        if (travel && t >= 400 && t <= 2600) {
          const [start, end, low, high] = travel === "x" ? [p.left, p.right, 0, 1920] : [p.top, p.bottom, 0, floor];
          if (end - start < 1e-9) {
            // A box of no extent along the travel: all of it or nothing in view.
            if (start >= low && start <= high) [first, last] = [0, 1];
          } else {
            first = Math.min(first, (Math.max(start, low) - start) / (end - start));
            last = Math.max(last, (Math.min(end, high) - start) / (end - start));
          }
        }
      }
      if (travel) {
        assert.ok(first <= 1e-6 && last >= 1 - 1e-6, at + ": the travel shows " + first + ".." + last + " of the box");
      }
    }
  }
});

test("close camera windows are bridged directly unless an overview lies between", () => {
  const second = zoom(3500, 6000, { bbox: [0, 0, 0.1, 0.1] });
  const secondStart = focusState(second);
  const first = zoom(0, 3000);

  // 500 ms apart: no exit phase, a direct move across the gap, no pulse there.
  assertCamera(cameraAt([first, second], 2900), { ...ZOOMED, highlight: { bbox: BOX, opacity: wave(2900) } }, "no exit");
  assertCamera(cameraAt([first, second], 3250), mixCamera(ZOOMED, secondStart, 0.5), "bridge middle");
  assertCamera(cameraAt([first, second], 3250), { scale: 2, tx: -480, ty: -270, highlight: { bbox: second.bbox, opacity: 0.5 } }, "bridge values");
  assertCamera(cameraAt([first, second], 3500), { ...secondStart, highlight: { bbox: second.bbox, opacity: wave(0) } }, "no second entry");

  // 900 ms apart: back to the overview in between.
  const later = zoom(3900, 6000);
  const exiting = { ...mixCamera(ZOOMED, OVERVIEW, 0.5), highlight: { bbox: BOX, opacity: 0.5 * wave(2700) } };
  assertCamera(cameraAt([first, later], 2700), exiting, "exit phase");
  assert.equal(cameraAt([first, later], 3450), OVERVIEW);

  // An overview window inside the gap blocks the bridge. The windows still
  // count as continuous, so neither has an exit or entry phase: the camera cuts.
  const barrier = overviewWindow(3100, 3400);
  assertCamera(cameraAt([first, barrier, second], 3000), { ...ZOOMED, highlight: undefined }, "first holds to its end");
  assert.equal(cameraAt([first, barrier, second], 3050), OVERVIEW);
  assert.equal(cameraAt([first, barrier, second], 3250), OVERVIEW);
  assertCamera(cameraAt([first, barrier, second], 3500), { ...secondStart, highlight: undefined }, "second starts framed");
  // While active, the overview wins even over an overlapping zoom.
  assert.equal(cameraAt([zoom(0, 3000), overviewWindow(1000, 2000)], 1500), OVERVIEW);
  assert.notEqual(cameraAt([zoom(0, 3000), overviewWindow(1000, 2000)], 2500), OVERVIEW);
});

test("touching windows enter from the previous end framing", () => {
  const first = zoom(0, 2000);
  const second = zoom(2000, 4000, { bbox: [0, 0, 0.1, 0.1] });
  const target = focusState(second);
  const half = mixCamera(ZOOMED, target, 0.5);
  const pulsed = { ...half, highlight: { bbox: second.bbox, opacity: 0.5 * wave(300) } };
  assertCamera(cameraAt([first, second], 2300), pulsed, "entry from first");
});

test("cues are up from start_ms until before end_ms", () => {
  const cues = [{ start_ms: 0, end_ms: 500 }, { start_ms: 1000, end_ms: 2000 }, { start_ms: 2000, end_ms: 2100 }, { start_ms: 5000, end_ms: 5000 }];
  const cases = [[0, 0], [499, 0], [500, -1], [999, -1], [1000, 1], [1999, 1], [2000, 2], [2100, -1], [5000, -1], [-1, -1]];
  for (const [t, index] of cases) assert.equal(cueAt(cues, t), index, "t=" + t);
  assert.equal(cueAt([], 0), -1);
});

test("the frame key writes fixed decimals", () => {
  assert.equal(frameKey(3, OVERVIEW, -1, 0), "3|1.0000|0.0|0.0|-|-1|0.000");
  // toFixed rounds the exact binary value: 0.5555 is stored just below, 0.0625 exactly.
  const camera = { scale: 1.23456, tx: -960.04, ty: -0.04, highlight: { bbox: [0.1, 0.25, 0.33333, 1], opacity: 0.5555 } };
  assert.equal(frameKey(1, camera, 2, 0.0625), "1|1.2346|-960.0|-0.0|0.1000,0.2500,0.3333,1.0000@0.555|2|0.063");
});

test("core.js follows the page module rules", () => {
  assertPageModuleRules("core.js");
  assertUniqueNames("core.js");
});
