// Slides drawn into part of the canvas (not 16:9): every box of the picture lands on the
// element as the slide image shows it, from the job's contentRect to the painted values.
import assert from "node:assert/strict";
import { test } from "node:test";
import { prepareProject, projectFrameAt } from "../project.js";
import { projectStageView } from "../stage.js";
import { parseJobSlides } from "../timeline.js";
import { event, rawTimeline } from "./fixtures.js";

// Where stage 1 draws a page on the 1920 x 1080 canvas, by page shape.
const RECTS = {
  "16:9": null,
  "4:3": [240, 0, 1440, 1080],
  "16:10": [96, 0, 1728, 1080],
  "3:2": [150, 0, 1620, 1080],
  portrait: [542, 0, 835, 1080],
  banner: [0, 340, 1920, 400],
};

const px = (text) => Number(text.replace("px", ""));

// One 4 s slide whose zoom of `scale` on `bbox` (slide fractions) holds from 600 to 3400 ms.
function slideTable(rect, action, subtitles = false) {
  const slide = {
    slide: 1,
    timeline: rawTimeline({ events: [event(0, 119, { type: action.type })] }),
    actions: [action],
  };
  if (rect !== undefined) slide.contentRect = rect;
  return prepareProject(parseJobSlides({ fps: 30, slides: [slide] }), subtitles);
}

// The element's box in canvas pixels, as the slide image shows it.
function drawnBox(rect, bbox) {
  const [rx, ry, rw, rh] = rect ?? [0, 0, 1920, 1080];
  return { left: rx + bbox[0] * rw, top: ry + bbox[1] * rh, width: bbox[2] * rw, height: bbox[3] * rh };
}

function assertNear(actual, expected, message, tolerance = 0.01) {
  assert.ok(Math.abs(actual - expected) <= tolerance, message + ": " + actual + " vs " + expected);
}

test("a zoom's ring, camera and spotlight sit on the element as drawn, for every slide shape", () => {
  // A box left of centre and one near the top-left corner of the slide.
  const boxes = [[0.3, 0.35, 0.2, 0.3], [0.02, 0.03, 0.12, 0.1]];
  for (const [shape, rect] of Object.entries(RECTS)) {
    for (const bbox of boxes) {
      const at = shape + " " + bbox.join(",");
      for (const highlight of ["pulse_border_teal", "shadow_focus"]) {
        const table = slideTable(rect, { type: "zoom_and_highlight", bbox, scale: 1.8, highlight });
        const frame = projectFrameAt(table, 60); // 2000 ms: holding
        const camera = frame.layers[0].state.camera;
        const view = projectStageView(frame, false).layers[0];
        const drawn = drawnBox(rect, bbox);

        // The ring's box (in the camera's frame) is the drawn box.
        assertNear(px(view.highlight.left), drawn.left, at + " ring left");
        assertNear(px(view.highlight.top), drawn.top, at + " ring top");
        assertNear(px(view.highlight.width), drawn.width, at + " ring width");
        assertNear(px(view.highlight.height), drawn.height, at + " ring height");
        if (highlight === "shadow_focus") {
          const [hole] = view.highlight.masks;
          assertNear(px(hole.top), drawn.top, at + " spotlight top");
          assertNear(px(hole.left), drawn.left, at + " spotlight left");
        }

        // The view never reaches past the drawn slide where the zoomed slide covers it, and
        // a slide narrower than the view stays centred in it.
        const [rx, ry, rw, rh] = rect ?? [0, 0, 1920, 1080];
        const slideLeft = rx * camera.scale + camera.tx;
        const slideTop = ry * camera.scale + camera.ty;
        if (rw * camera.scale >= 1920) {
          assert.ok(slideLeft <= 1e-6 && slideLeft + rw * camera.scale >= 1920 - 1e-6, at + " horizontal clamp");
        } else {
          assertNear(slideLeft + (rw * camera.scale) / 2, 960, at + " centred across");
        }
        if (rh * camera.scale >= 1080) {
          assert.ok(slideTop <= 1e-6 && slideTop + rh * camera.scale >= 1080 - 1e-6, at + " vertical clamp");
        } else {
          assertNear(slideTop + (rh * camera.scale) / 2, 540, at + " centred down");
        }
      }
    }
  }
});

test("the camera centres the element's drawn centre where the drawn slide allows it", () => {
  const cases = [
    { shape: "16:9", bbox: [0.3, 0.35, 0.2, 0.3] },
    { shape: "4:3", bbox: [0.3, 0.35, 0.2, 0.3] },
    { shape: "16:10", bbox: [0.55, 0.5, 0.1, 0.2] },
    { shape: "portrait", bbox: [0.4, 0.25, 0.2, 0.1], scale: 1.8 },
  ];
  for (const { shape, bbox, scale = 1.8 } of cases) {
    const rect = RECTS[shape];
    const frame = projectFrameAt(slideTable(rect, { type: "zoom_and_highlight", bbox, scale, highlight: "glow_amber" }), 60);
    const camera = frame.layers[0].state.camera;
    const drawn = drawnBox(rect, bbox);
    assertNear((drawn.left + drawn.width / 2) * camera.scale + camera.tx, 960, shape + " centre x");
    assertNear((drawn.top + drawn.height / 2) * camera.scale + camera.ty, 540, shape + " centre y");
  }
});

test("a pan stays on the drawn slide and a callout points at the drawn box", () => {
  const rect = RECTS["4:3"];
  const table = slideTable(rect, { type: "pan_and_zoom", bbox: [0.02, 0.4, 0.96, 0.2], scale: 1, highlight: "glow_amber" });
  for (const frame of [15, 30, 60, 90, 105]) {
    const camera = projectFrameAt(table, frame).layers[0].state.camera;
    // The view [0, 1920] seen on the canvas lies inside the drawn slide 240..1680.
    assert.ok(-camera.tx / camera.scale >= 240 - 1e-6, "pan left edge at frame " + frame);
    assert.ok((1920 - camera.tx) / camera.scale <= 1680 + 1e-6, "pan right edge at frame " + frame);
  }

  const bbox = [0.7, 0.1, 0.2, 0.2];
  const callout = projectFrameAt(slideTable(rect, { type: "callout_arrow", bbox, scale: 1 }), 30);
  const state = callout.layers[0].state;
  assert.deepEqual(state.callout.bbox, [(240 + 0.7 * 1440) / 1920, 0.1, (0.2 * 1440) / 1920, 0.2]);
  const view = projectStageView(callout, false).layers[0];
  // At scale 1 the arrow's tip is at the drawn box's bottom-right corner, inset by 2 %.
  const drawn = drawnBox(rect, bbox);
  const tip = [drawn.left + drawn.width - 0.02 * 1920, drawn.top + drawn.height - 0.02 * 1080];
  assert.ok(view.callout.transform.startsWith("translate(" + tip[0].toFixed(2) + " " + tip[1].toFixed(2) + ")"), view.callout.transform);
});

test("a 16:9 slide frames exactly as without a rectangle, and a missing one is the whole canvas", () => {
  const action = { type: "zoom_and_highlight", bbox: [0.8, 0.05, 0.19, 0.1], scale: 1.6, highlight: "pulse_border_teal" };
  for (const subtitles of [false, true]) {
    const keys = (rect) => {
      const table = slideTable(rect, action, subtitles);
      return Array.from({ length: 120 }, (_, g) => projectFrameAt(table, g).key);
    };
    const plain = keys(undefined);
    assert.deepEqual(keys([0, 0, 1920, 1080]), plain);
    assert.deepEqual(keys(null), plain);
    assert.notDeepEqual(keys(RECTS["4:3"]), plain);
  }
});
