import assert from "node:assert/strict";
import { test } from "node:test";
import { STILL_STYLE, styleKey, transitionStyles } from "../transitions.js";
import { assertContract, assertPageModuleRules, assertUniqueNames } from "./fixtures.js";

const still = (changes = {}) => ({ ...STILL_STYLE, ...changes });
const styles = (out, incoming, inOnTop = true, backdrop = null) => ({ out, in: incoming, inOnTop, backdrop });

test("every effect at p = 0, 0.5 and 1", () => {
  const cases = [
    ["fade_cross", null, [
      styles(still(), still({ opacity: 0 })),
      styles(still(), still({ opacity: 0.5 })),
      styles(still(), still({ opacity: 1 })),
    ]],
    ["dip", "black", [
      styles(still({ opacity: 1 }), still({ opacity: 0 }), true, "#000000"),
      styles(still({ opacity: 0 }), still({ opacity: 0 }), true, "#000000"),
      styles(still({ opacity: 0 }), still({ opacity: 1 }), true, "#000000"),
    ]],
    ["dip", "white", [
      styles(still({ opacity: 1 }), still({ opacity: 0 }), true, "#FFFFFF"),
      styles(still({ opacity: 0 }), still({ opacity: 0 }), true, "#FFFFFF"),
      styles(still({ opacity: 0 }), still({ opacity: 1 }), true, "#FFFFFF"),
    ]],
    ["push", "left", [
      styles(still(), still({ tx: 1920 })),
      styles(still({ tx: -960 }), still({ tx: 960 })),
      styles(still({ tx: -1920 }), still()),
    ]],
    ["push", "up", [
      styles(still(), still({ ty: 1080 })),
      styles(still({ ty: -540 }), still({ ty: 540 })),
      styles(still({ ty: -1080 }), still()),
    ]],
    ["cover", "right", [
      styles(still(), still({ tx: -1920 })),
      styles(still(), still({ tx: -960 })),
      styles(still(), still()),
    ]],
    ["uncover", "down", [
      styles(still(), still(), false),
      styles(still({ ty: 540 }), still(), false),
      styles(still({ ty: 1080 }), still(), false),
    ]],
    ["wipe", "left", [
      styles(still(), still({ clip: "inset(0 0 0 100.000%)" })),
      styles(still(), still({ clip: "inset(0 0 0 50.000%)" })),
      styles(still(), still({ clip: "inset(0 0 0 0.000%)" })),
    ]],
    ["wipe", "right", [
      styles(still(), still({ clip: "inset(0 100.000% 0 0)" })),
      styles(still(), still({ clip: "inset(0 50.000% 0 0)" })),
      styles(still(), still({ clip: "inset(0 0.000% 0 0)" })),
    ]],
    ["wipe", "up", [
      styles(still(), still({ clip: "inset(100.000% 0 0 0)" })),
      styles(still(), still({ clip: "inset(50.000% 0 0 0)" })),
      styles(still(), still({ clip: "inset(0.000% 0 0 0)" })),
    ]],
    ["wipe", "down", [
      styles(still(), still({ clip: "inset(0 0 100.000% 0)" })),
      styles(still(), still({ clip: "inset(0 0 50.000% 0)" })),
      styles(still(), still({ clip: "inset(0 0 0.000% 0)" })),
    ]],
    ["split", "horizontal", [
      styles(still(), still({ clip: "inset(0 50.000% 0 50.000%)" })),
      styles(still(), still({ clip: "inset(0 25.000% 0 25.000%)" })),
      styles(still(), still({ clip: "inset(0 0.000% 0 0.000%)" })),
    ]],
    ["split", "vertical", [
      styles(still(), still({ clip: "inset(50.000% 0 50.000% 0)" })),
      styles(still(), still({ clip: "inset(25.000% 0 25.000% 0)" })),
      styles(still(), still({ clip: "inset(0.000% 0 0.000% 0)" })),
    ]],
    ["iris", null, [
      styles(still(), still({ clip: "circle(0.000% at 50% 50%)" })),
      styles(still(), still({ clip: "circle(35.360% at 50% 50%)" })),
      styles(still(), still({ clip: "circle(70.720% at 50% 50%)" })),
    ]],
    ["zoom_in", null, [
      styles(still(), still({ opacity: 0, scale: 0.8 })),
      styles(still(), still({ opacity: 0.5, scale: 0.9 })),
      styles(still(), still({ opacity: 1, scale: 1 })),
    ]],
    ["zoom_out", null, [
      styles(still({ opacity: 1, scale: 1 }), still(), false),
      styles(still({ opacity: 0.5, scale: 1.1 }), still(), false),
      styles(still({ opacity: 0, scale: 1.2 }), still(), false),
    ]],
  ];
  for (const [effect, param, expected] of cases) {
    [0, 0.5, 1].forEach((p, i) => {
      assert.deepEqual(transitionStyles({ effect, param }, p), expected[i], effect + " " + param + " at " + p);
    });
  }
});

test("shifts never write a negative zero", () => {
  for (const param of ["left", "right", "up", "down"]) {
    for (const p of [0, 1]) {
      const { out, in: incoming } = transitionStyles({ effect: "push", param }, p);
      for (const v of [out.tx, out.ty, incoming.tx, incoming.ty]) assert.ok(!Object.is(v, -0), param + " " + p);
    }
  }
});

test("an effect outside the list is refused", () => {
  assertContract(() => transitionStyles({ effect: "morph", param: null }, 0.5), "E402", "transition.effect: unknown effect morph");
});

test("styleKey writes opacity, offsets, scale and clip at the key's precision", () => {
  assert.equal(styleKey(STILL_STYLE), "1.000,0.0,0.0,1.0000,");
  assert.equal(styleKey(still({ opacity: 0.12345, tx: -960.06, ty: 0.04, scale: 1.23456, clip: "inset(0 0 0 50.000%)" })),
    "0.123,-960.1,0.0,1.2346,inset(0 0 0 50.000%)");
});

test("transitions.js follows the page module rules", () => {
  assertPageModuleRules("transitions.js");
  assertUniqueNames("transitions.js");
});
