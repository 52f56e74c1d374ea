import { describe, expect, it } from "vitest";
import { actionLabel, areaPercent, elementLabel, elementName, regionCode, textCut } from "../../src/cards/hover";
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

describe("element names", () => {
  const slide: ElementView[] = [
    el({ id: "shape_1", kind: "shape", text: "  2026   Business Review \n subtitle", aliases: ["el_shape1"] }),
    el({ id: "pic_2", kind: "pic", aliases: ["el_pic2"] }),
    el({ id: "shape_3", kind: "shape", text: "\n\u000b  Revenue\tgrew  steadily\u000bthis year" }),
    el({ id: "pic_5", kind: "pic", text: " \n " }),
    el({ id: "table_1", kind: "table", text: "" }),
    el({ id: "shape_4", kind: "shape", text: "A very long first line of a text box that goes on" }),
    el({ id: "shape_5", kind: "shape", text: "二〇二六年业务回顾：收入、利润与各季度的增长情况以及明年的计划" }),
  ];
  const locales = {
    "en-US": ["2026 Business Review", "Picture 1", "Revenue grew steadily", "Picture 2", "Table 1", "A very long first line of a…", "二〇二六年业务回顾：收入、利润与各季度的增长情况以及明年…"],
    "ja-JP": ["2026 Business Review", "画像 1", "Revenue grew steadily", "画像 2", "表 1", "A very long first line of a…", "二〇二六年业务回顾：收入、利润与各季度的增长情况以及明年…"],
    "zh-CN": ["2026 Business Review", "图片 1", "Revenue grew steadily", "图片 2", "表格 1", "A very long first line of a…", "二〇二六年业务回顾：收入、利润与各季度的增长情况以及明年…"],
  } as const;
  it.each(Object.entries(locales))("%s: the text's first line, trimmed and cut, else the kind and its number", (locale, want) => {
    const tr = translator(locale as keyof typeof locales);
    expect(slide.map((e) => elementName(tr, e, slide))).toEqual(want);
  });
});

describe("labels", () => {
  it("element: its text's name, kind text, where; never the alias or id", () => {
    const e = el({ bbox: [0.0638, 0.3267, 0.8725, 0.5733], text: "Quarterly   revenue and profit by group and year" });
    expect(elementLabel(t, e, [e])).toBe("Quarterly revenue and profit… · chart · center · ~50% of the slide");
  });

  it("element without text: its kind and number, nothing repeated; a kind the dictionary lacks reads as an element", () => {
    const pics = [el({ id: "pic_7", kind: "pic", bbox: [0, 0, 0.05, 0.05] }), el({ id: "x_1", kind: "video" as ElementView["kind"] })];
    expect(elementLabel(t, pics[0], pics)).toBe("Picture 1 · top left · ~1% of the slide");
    expect(elementLabel(t, pics[1], pics)).toBe("Element 1");
  });

  it("actions carry the 1-based number and the trigger word", () => {
    const a = { type: "zoom_and_highlight", trigger_word: "revenue", target_bbox: null, occurrence: 0, duration_ms: 900, degraded: false } as ActionView;
    expect(actionLabel(t, 0, a)).toBe("1 · Zoom & highlight · “revenue”");
    expect(actionLabel(t, 2, { ...a, type: "pan_and_zoom", trigger_word: null })).toBe("3 · Pan & zoom");
  });
});
