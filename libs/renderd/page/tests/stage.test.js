import assert from "node:assert/strict";
import { test } from "node:test";
import { OVERVIEW } from "../core.js";
import {
  CALLOUT_ARROW_SVG, CALLOUT_ARROW_URL, STAGE_CSS, calloutView, elementSheets, highlightVars, partClips, projectStageView,
  sheetImage, spotlightMasks, stageLang, stageVars, stageView,
} from "../stage.js";
import { STILL_STYLE } from "../transitions.js";
import { assertContract, assertPageModuleRules, assertUniqueNames } from "./fixtures.js";

const TOKENS = {
  background: "#07131A",
  captionBackground: "rgba(0, 24, 34, 0.80)",
  captionColor: "#EAFBFF",
  captionFont: "Noto Sans CJK SC, Noto Sans JP, Arial, sans-serif",
  highlightColor: "#2CC7FF",
};

function frameState(changes = {}) {
  return {
    slide: 1, frame: 0, timeMs: 0, camera: OVERVIEW, cueIndex: -1, cueLines: [], actionIndex: -1, actionType: null,
    highlight: null, highlightColor: null, highlightProgress: 0, callout: null, visibleElements: [], key: "k",
    ...changes,
  };
}

test("stage variables carry the tokens and the content scale", () => {
  const common = {
    "--tvrl-background": "#07131A",
    "--tvrl-caption-background": "rgba(0, 24, 34, 0.80)",
    "--tvrl-caption-color": "#EAFBFF",
    "--tvrl-caption-font": "Noto Sans CJK SC, Noto Sans JP, Arial, sans-serif",
    "--tvrl-highlight-color": "#2CC7FF",
  };
  assert.deepEqual(stageVars(TOKENS, false), { ...common, "--tvrl-content-scale": "1" });
  assert.deepEqual(stageVars(TOKENS, true), { ...common, "--tvrl-content-scale": "0.8200000000000001" });
});

test("stage language", () => {
  assert.deepEqual(["zh", "ja", "en"].map(stageLang), ["zh-CN", "ja", "en"]);
  for (const lang of ["fr", "ZH", "", null, undefined, "toString"]) {
    assertContract(() => stageLang(lang), "E402", "lang: expected zh, ja or en");
  }
});

test("highlight variables", () => {
  assert.deepEqual(highlightVars("#0F766E"), { "--tvrl-hl-color": "#0F766E", "--tvrl-hl-glow": "rgba(15, 118, 110, 0.75)" });
  assert.deepEqual(highlightVars("#ff00aB"), { "--tvrl-hl-color": "#ff00aB", "--tvrl-hl-glow": "rgba(255, 0, 171, 0.75)" });
  assert.deepEqual(highlightVars(null), { "--tvrl-hl-color": "", "--tvrl-hl-glow": "" });
  for (const color of ["#FFF", "0F766E", "#0F766G", "#0F766E ", "#0F766E\n", 7]) {
    assertContract(() => highlightVars(color), "E402", "highlight.color: expected #RRGGBB");
  }
});

test("a spotlight is one box with rounded corners whose shadow, clipped to the canvas, is the mask", () => {
  assert.deepEqual(spotlightMasks([0.1, 0.1, 0.3, 0.2]), [{
    left: "192.00px", top: "108.00px", width: "576.00px", height: "216.00px", borderRadius: "12.00px",
    clipPath: "inset(-108.00px -1152.00px -756.00px -192.00px)",
  }]);
  const cases = [
    ["narrower than 2 px: square corners", [0.5, 0.1, 1.5 / 1920, 0.2], "1.50px", "0px"],
    ["2 px wide", [0, 0.1, 2 / 1920, 0.2], "2.00px", "1.00px"],
    ["fractional edges", [0.3333, 0.25, 0.2, 0.1], "384.00px", "12.00px"],
  ];
  for (const [name, bbox, width, radius] of cases) {
    const [mask] = spotlightMasks(bbox);
    assert.deepEqual([mask.width, mask.borderRadius], [width, radius], name);
  }
  const [outside] = spotlightMasks([-0.5, 0.9, 2, 0.5]);
  assert.deepEqual([outside.left, outside.top, outside.width, outside.height], ["0.00px", "972.00px", "1920.00px", "108.00px"], "clamped to the slide");
  assert.equal(outside.clipPath, "inset(-972.00px 0.00px 0.00px 0.00px)");
  assert.ok(STAGE_CSS.includes(".tvrl-spot { position: absolute; display: none; box-shadow: 0 0 0 3000px rgba(0, 0, 0, 0.45); }"));
});

test("a callout points at the corner with the most room, never from the subtitle band", () => {
  const cases = [
    ["bottom-right box: from the upper left", [0.8, 0.7, 0.18, 0.2], OVERVIEW, 0, "translate(1574.40 777.60) rotate(45.00) scale(0.940)", "0.000"],
    ["grows and fades in", [0.8, 0.7, 0.18, 0.2], OVERVIEW, 0.5, "translate(1574.40 777.60) rotate(45.00) scale(0.970)", "0.440"],
    ["full at 500 ms", [0.8, 0.7, 0.18, 0.2], OVERVIEW, 1, "translate(1574.40 777.60) rotate(45.00) scale(1.000)", "0.880"],
    ["corner above the band: from below", [0.3, 0, 0.2, 1], { ...OVERVIEW, ty: -500 }, 0, "translate(921.60 558.40) rotate(-135.00) scale(0.940)", "0.000"],
    ["lower corner below the band: level", [0.3, 0, 0.2, 1], { ...OVERVIEW, ty: -100 }, 0, "translate(921.60 -78.40) rotate(180.00) scale(0.666)", "0.000"],
  ];
  for (const [name, bbox, camera, progress, transform, opacity] of cases) {
    assert.deepEqual(calloutView({ bbox, progress }, camera), { transform, opacity }, name);
  }

  // No tail below a tip that lies below the band, wherever the box is.
  for (let y = 0.5; y <= 0.95; y += 0.05) {
    for (let x = 0; x <= 0.9; x += 0.1) {
      for (const scale of [1, 1.5]) {
        const camera = { scale, tx: 1920 - 1920 * scale, ty: 1080 - 1080 * scale, highlight: null };
        const view = calloutView({ bbox: [x, y, 0.1, 0.05], progress: 1 }, camera);
        const [, tipY, angle] = /translate\(\S+ (\S+)\) rotate\((\S+)\)/.exec(view.transform).map(Number);
        if (tipY > 890) assert.ok(angle >= 0, "box at " + x + ", " + y + " scale " + scale + ": " + view.transform);
      }
    }
  }
});

test("stage view of a slide frame", () => {
  const bbox = [0.1, 0.1, 0.3, 0.2];
  const camera = { scale: 1.23456789, tx: -100.125, ty: -50, highlight: { bbox, opacity: 0.65 } };
  const state = frameState({
    camera, highlight: "shadow_focus", highlightColor: "#0F766E", highlightProgress: 0.123456,
    cueLines: ["one", "two"], callout: { bbox: [0.8, 0.7, 0.18, 0.2], progress: 1 },
  });
  const view = stageView(state, true);
  assert.equal(view.camTransform, "translate(-100.13px, -50.00px) scale(1.23457)");
  assert.deepEqual(view.highlight, {
    style: "shadow_focus", left: "192.00px", top: "108.00px", width: "576.00px", height: "216.00px",
    opacity: "0.6500", progress: "0.1235", masks: spotlightMasks(bbox),
    vars: { "--tvrl-hl-color": "#0F766E", "--tvrl-hl-glow": "rgba(15, 118, 110, 0.75)" },
  });
  assert.deepEqual(view.callout, calloutView(state.callout, camera));
  assert.equal(view.subtitle, "one\ntwo");

  assert.deepEqual(stageView(frameState({ camera, highlight: "glow_amber" }), true).highlight.masks, []);
  assert.equal(stageView(frameState({ camera }), true).highlight, null, "no style, no box");
  assert.equal(stageView(frameState({ camera: { ...camera, highlight: { bbox, opacity: 0 } }, highlight: "glow_amber" }), true).highlight, null);
  assert.equal(stageView(frameState({ highlight: "glow_amber" }), true).highlight, null, "no camera box");
  assert.equal(stageView(state, false).subtitle, null, "subtitles off");
  assert.equal(stageView(frameState(), true).subtitle, null, "no cue");
  assert.throws(() => stageView(frameState({ camera, highlight: "glow_amber", highlightColor: "#FFF" }), true), /highlight\.color/);
});

test("project stage view of a video frame", () => {
  const moved = { ...STILL_STYLE, opacity: 0.5, tx: -960, clip: "inset(0 0 0 50.000%)" };
  const frame = {
    frame: 5, owner: 1, backdrop: "#000000", subtitleLines: ["hi"], key: "k",
    layers: [
      { slideIndex: 0, state: frameState({ cueLines: ["old"] }), style: STILL_STYLE },
      { slideIndex: 1, state: frameState(), style: moved },
    ],
  };
  const view = projectStageView(frame, true);
  assert.deepEqual(view, {
    layers: [
      { slideIndex: 0, opacity: "1.0000", layerTransform: "none", clip: "none", camTransform: "translate(0.00px, 0.00px) scale(1.00000)", highlight: null, callout: null },
      { slideIndex: 1, opacity: "0.5000", layerTransform: "translate(-960.00px, 0.00px) scale(1.00000)", clip: "inset(0 0 0 50.000%)", camTransform: "translate(0.00px, 0.00px) scale(1.00000)", highlight: null, callout: null },
    ],
    subtitle: "hi",
    backdrop: "#000000",
  });
  assert.equal(projectStageView(frame, false).subtitle, null);
  assert.equal(projectStageView({ ...frame, subtitleLines: [] }, true).subtitle, null);
  assert.equal(projectStageView({ ...frame, layers: [{ ...frame.layers[0], style: { ...STILL_STYLE, scale: 1.1 } }] }, true).layers[0].layerTransform,
    "translate(0.00px, 0.00px) scale(1.10000)");
});

test("part clips: the visible revealable elements over the base image, none while all are visible", () => {
  const parts = [{ spid: 3, rect: [100, 200, 300, 150] }, { spid: 4, rect: [0, 0, 1920, 1080] }, { spid: 9, rect: [10, 20, 30, 40] }];
  const actions = [{ type: "reveal", scale: 1, elementSpid: 3 }, { type: "hide", scale: 1, elementSpid: 4 }, { type: "zoom_and_highlight", scale: 1 }];
  const cases = [
    [[], ["inset(20px 1880px 1020px 10px)"], "both named elements hidden; an element no action names stays"],
    [[3], ["inset(200px 1520px 730px 100px)", "inset(20px 1880px 1020px 10px)"], "the reveal done, the hide too"],
    [[4], ["inset(0px 0px 0px 0px)", "inset(20px 1880px 1020px 10px)"], "before the reveal, before the hide"],
    [[3, 4], null, "every element visible: the slide image alone"],
  ];
  for (const [visible, clips, name] of cases) assert.deepEqual(partClips(parts, actions, visible), clips, name);
  assert.equal(partClips([], actions, []), null, "a slide without parts");
  assert.equal(partClips(undefined, actions, []), null);
});

test("element sheets: one opaque sheet, one more per fading element, the most opaque first", () => {
  const actions = [
    { type: "reveal", scale: 1, elementSpid: 3 }, { type: "reveal", scale: 1, elementSpid: 4 },
    { type: "hide", scale: 1, elementSpid: 9 }, { type: "zoom_and_highlight", scale: 1 },
  ];
  const cases = [
    ["settled", [3, 9], [], [{ hidden: [4], opacity: 1 }]],
    ["all visible", [3, 4, 9], [], [{ hidden: [], opacity: 1 }]],
    ["one fading in", [9], [[3, 0.25]], [{ hidden: [3, 4], opacity: 1 }, { hidden: [4], opacity: 0.25 }]],
    ["two fading", [], [[4, 0.2], [9, 0.7]], [{ hidden: [3, 4, 9], opacity: 1 }, { hidden: [3, 4], opacity: 0.7 }, { hidden: [3], opacity: 0.2 }]],
  ];
  for (const [name, visible, fading, sheets] of cases) assert.deepEqual(elementSheets(actions, visible, fading), sheets, name);
});

test("a sheet's image: the slide image, the step drawn for its set, else the base with the visible parts", () => {
  const slide = {
    imageUrl: "/a/slide.png", baseUrl: "/a/base.png",
    actions: [{ type: "reveal", scale: 1, elementSpid: 3 }, { type: "reveal", scale: 1, elementSpid: 4 }],
    parts: [{ spid: 3, rect: [100, 200, 300, 150] }, { spid: 4, rect: [10, 20, 30, 40] }],
    steps: [{ hidden: [4], url: "/a/step.png" }],
  };
  assert.deepEqual(sheetImage(slide, []), { url: "/a/slide.png", clips: null });
  assert.deepEqual(sheetImage(slide, [4]), { url: "/a/step.png", clips: null });
  assert.deepEqual(sheetImage(slide, [3]), { url: "/a/base.png", clips: ["inset(20px 1880px 1020px 10px)"] });
  assert.deepEqual(sheetImage(slide, [3, 4]), { url: "/a/base.png", clips: [] });
  assert.deepEqual(sheetImage({ ...slide, steps: undefined }, [4]), { url: "/a/base.png", clips: ["inset(200px 1520px 730px 100px)"] });
  assert.deepEqual(sheetImage({ ...slide, baseUrl: undefined }, [4]), { url: "/a/slide.png", clips: null }, "no base image");
});

test("the style sheet has one rule per stage part", () => {
  const rules = STAGE_CSS.trim().split("\n");
  assert.equal(rules.length, 17);
  assert.ok(rules.includes(".tvrl-content { position: absolute; left: 0; top: 0; width: 1920px; height: 1080px; transform-origin: top center; transform: scale(var(--tvrl-content-scale, 1)); }"));
  assert.ok(rules.includes(`.tvrl-hl[data-style="underline_red"] { display: none !important; }`));
  assert.ok(rules.includes(".tvrl-spot { position: absolute; display: none; box-shadow: 0 0 0 3000px rgba(0, 0, 0, 0.45); }"));
  assert.ok(rules.includes(".tvrl-sub-box { display: inline-block; white-space: pre-line; background: var(--tvrl-caption-background); padding: 10px 24px; border-radius: 12px; }"));
  const selectors = rules.map((rule) => rule.slice(0, rule.indexOf(" {")));
  assert.equal(new Set(selectors).size, selectors.length);
});

test("the callout arrow is an SVG data URL with the block arrow outline", () => {
  assert.equal(CALLOUT_ARROW_URL, "data:image/svg+xml;charset=utf-8," + encodeURIComponent(CALLOUT_ARROW_SVG));
  assert.equal(decodeURIComponent(CALLOUT_ARROW_URL.slice(CALLOUT_ARROW_URL.indexOf(",") + 1)), CALLOUT_ARROW_SVG);
  assert.match(CALLOUT_ARROW_SVG, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="280" height="220" viewBox="0 0 280 220">/);
  assert.ok(CALLOUT_ARROW_SVG.includes('d="M 18 48 H 125 V 18 Q 125 0 143 9 L 225 71 Q 240 80 240 90 Q 240 100 225 109 L 143 171 Q 125 180 125 162 V 132 H 18 Q 0 132 0 114 V 66 Q 0 48 18 48 Z"'));
  assert.ok(CALLOUT_ARROW_SVG.includes('<feDropShadow dx="0" dy="9" stdDeviation="8" flood-color="#7c2d12" flood-opacity="0.45"/>'));
  // Every element is closed.
  const opened = (CALLOUT_ARROW_SVG.match(/<[a-zA-Z][^>]*[^/]>/g) || []).length;
  const closed = (CALLOUT_ARROW_SVG.match(/<\/[a-zA-Z]+>/g) || []).length;
  assert.equal(opened, closed);
});

test("stage.js follows the page module rules", () => {
  assertPageModuleRules("stage.js");
  assertUniqueNames("stage.js");
});
