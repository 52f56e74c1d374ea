// The frame around the slide (the stage beside and below a slide drawn smaller than the
// canvas) follows the video's fades and a dip's colour along the slide's own curve.
import assert from "node:assert/strict";
import { test } from "node:test";
import { prepareProject, projectFrameAt } from "../project.js";
import { STAGE_CSS, projectStageView } from "../stage.js";
import { parseJobSlides } from "../timeline.js";
import { rawTimeline } from "./fixtures.js";

const BACKGROUND = [0x07, 0x13, 0x1a];
const SLIDE_COLORS = [[200, 40, 40], [40, 200, 40], [40, 40, 200]];

const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));
const mix = (under, over, a) => under.map((v, i) => v + (over[i] - v) * a);

// What a layer paints outside its slide image, as the style sheet says: the stage's
// background or nothing.
function layerFill() {
  const rule = /\.tvrl-layer \{([^}]*)\}/.exec(STAGE_CSS);
  assert.ok(rule, "the style sheet has a layer rule");
  return /background: var\(--tvrl-background\)/.test(rule[1]) ? BACKGROUND : null;
}

// One point of the video frame g, on the slide or beside it: the stage, the backdrop when
// shown, then each layer (bottom first) at its opacity.
function paint(table, g, onSlide) {
  const view = projectStageView(projectFrameAt(table, g), true);
  const fill = layerFill();
  let color = view.backdrop === null ? BACKGROUND : hex(view.backdrop);
  for (const layer of view.layers) {
    const own = onSlide ? SLIDE_COLORS[layer.slideIndex] : fill;
    if (own) color = mix(color, own, Number(layer.opacity));
  }
  return color;
}

// The largest frame-to-frame step over [from, to] as a share of the whole change there.
function stepShare(colors) {
  let step = 0;
  for (let i = 1; i < colors.length; i++) {
    for (let c = 0; c < 3; c++) step = Math.max(step, Math.abs(colors[i][c] - colors[i - 1][c]));
  }
  let range = 0;
  for (let c = 0; c < 3; c++) {
    const values = colors.map((color) => color[c]);
    range = Math.max(range, Math.max(...values) - Math.min(...values));
  }
  return { step, range, share: range === 0 ? 0 : step / range };
}

test("the border fades in and out and dips along the slide's curve, never in one frame", () => {
  const dip = (param) => ({ effect: "dip", param, duration_ms: 600, before_ms: 300, after_ms: 300 });
  const slides = [null, dip("white"), dip("black")].map((transition, i) => {
    const raw = rawTimeline({ slide_index: i + 1, duration_ms: 1000, duration_frames: 30 });
    if (transition) raw.transition = transition;
    return { slide: i + 1, timeline: raw, actions: [] };
  });
  const table = prepareProject(parseJobSlides({ fps: 30, slides }), true);
  assert.equal(table.total, 90);
  const windows = [
    { name: "fade-in", from: 0, to: 15, cover: [0, 0, 0] },
    { name: "dip to white", from: 18, to: 42, cover: [255, 255, 255] },
    { name: "dip to black", from: 48, to: 72, cover: [0, 0, 0] },
    { name: "fade-out", from: 70, to: 89, cover: [0, 0, 0] },
  ];
  for (const { name, from, to, cover } of windows) {
    const frames = Array.from({ length: to - from + 1 }, (_, i) => from + i);
    const border = stepShare(frames.map((g) => paint(table, g, false)));
    const slide = stepShare(frames.map((g) => paint(table, g, true)));
    assert.ok(border.range > 0, name + ": the border changes");
    assert.ok(border.share <= slide.share + 1e-9,
      name + ": the border's largest step " + border.step.toFixed(1) + " of " + border.range.toFixed(1)
        + " against the slide's " + slide.step.toFixed(1) + " of " + slide.range.toFixed(1));
    // Where the slide is wholly covered, so is the border.
    for (const g of frames) {
      const onSlide = paint(table, g, true);
      if (onSlide.every((v, c) => Math.abs(v - cover[c]) < 1e-9)) {
        assert.deepEqual(paint(table, g, false).map(Math.round), cover, name + ": frame " + g);
      }
    }
  }
});
