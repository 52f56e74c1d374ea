import { describe, expect, it } from "vitest";
import { actionLabel, areaPercent, elementLabel, regionCode, textCut } from "../../src/cards/hover";
import { translator } from "../../src/i18n";
import type { ActionView, ElementView } from "../../src/types";

const t = translator("en-US");
const el = (over: Partial<ElementView>): ElementView => ({ id: "chart_1", kind: "chart", text: "", aliases: [], ...over });

describe("region and area", () => {
  const cases = [
    { box: { x: 0, y: 0, w: 0.05, h: 0.05 }, region: "tl", area: 1 },
    { box: { x: 1 / 3, y: 0, w: 0, h: 0.1 }, region: "tc", area: 1 }, // centre exactly at x = 1/3
    { box: { x: 0.5, y: 2 / 3, w: 0.2, h: 0 }, region: "bc", area: 1 }, // centre exactly at y = 2/3
    { box: { x: 0.6, y: 0.4, w: 0.3, h: 0.2 }, region: "mr", area: 6 },
    { box: { x: 0, y: 0, w: 0.25, h: 0.1 }, region: "tl", area: 3 }, // 2.5 % rounds up
    { box: { x: 0, y: 0, w: 1, h: 1 }, region: "mc", area: 100 },
  ];
  for (const c of cases) {
    it(`${JSON.stringify(c.box)} → ${c.region}, ${c.area} %`, () => {
      expect(regionCode(c.box)).toBe(c.region);
      expect(areaPercent(c.box)).toBe(c.area);
    });
  }
});

describe("text cut", () => {
  it.each([
    ["  a \n\t b  ", "a b"],
    ["x".repeat(28), "x".repeat(28)],
    ["x".repeat(29), `${"x".repeat(28)}…`],
    // A character outside the BMP counts two code units.
    [`${"x".repeat(26)}😀yz`, `${"x".repeat(26)}😀…`],
  ])("%j → %j", (input, want) => expect(textCut(input)).toBe(want));
});

describe("labels", () => {
  it("element: name and id, kind text, where, quoted text", () => {
    const e = el({ bbox: [0.0638, 0.3267, 0.8725, 0.5733], text: "Quarterly   revenue\nand profit by group and year" });
    expect(elementLabel(t, "quarterly_revenue_profit_chart", e)).toBe(
      "quarterly_revenue_profit_chart (chart_1) · chart · center · ~50% of the slide · “Quarterly revenue and profit…”",
    );
  });

  it("element: the name alone when it is the id; the raw kind when the dictionary lacks it; no box, no text", () => {
    expect(elementLabel(t, "x_1", el({ id: "x_1", kind: "video" as ElementView["kind"] }))).toBe("x_1 · video");
  });

  it("actions carry the 1-based number and the trigger word", () => {
    const a = { type: "zoom_and_highlight", trigger_word: "revenue", target_bbox: null, occurrence: 0, duration_ms: 900, degraded: false } as ActionView;
    expect(actionLabel(t, 0, a)).toBe("1 · Zoom & highlight · “revenue”");
    expect(actionLabel(t, 2, { ...a, type: "pan_and_zoom", trigger_word: null })).toBe("3 · Pan & zoom");
  });
});
