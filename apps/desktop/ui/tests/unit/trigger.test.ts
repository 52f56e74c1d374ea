import { describe, expect, it } from "vitest";
import { actionLabel } from "../../src/cards/hover";
import { shownTrigger } from "../../src/cards/trigger";
import { translator } from "../../src/i18n";
import type { ActionView } from "../../src/types";

const t = translator("en-US");

describe("shown trigger words", () => {
  it.each([
    ["cut at the end of a word", "The bars cli", 0, "The bars climb every quarter.", "The bars climb"],
    ["cut at both ends", "ars climb ev", 0, "The bars climb every quarter.", "bars climb every"],
    ["whole already", "Revenue grew", 0, "Revenue grew, then fell.", "Revenue grew"],
    ["the second finding", "The bars cli", 2, "The bars climb. The bars cling.", "The bars cling"],
    ["apostrophes and hyphens join", "We can't sto", 0, "We can't stop year-over-year.", "We can't stop"],
    ["not found in the spoken text", "gone wor", 0, "Something else.", "gone wor"],
    ["too few findings", "abc", 3, "abc abc", "abc"],
    ["Chinese keeps the stored characters", "营收在第三季度持续增长并且", 0, "营收在第三季度持续增长并且利润翻倍。", "营收在第三季度持续增长并且"],
    ["Japanese keeps them too", "売上は第三四半期に大きく", 0, "売上は第三四半期に大きく伸びました。", "売上は第三四半期に大きく"],
    ["empty", "", 0, "anything", ""],
    // The answer may leave the occurrence out.
    ["no occurrence", "Quarterly re", undefined, "Quarterly revenue\nRevenue and profit", "Quarterly revenue"],
    ["a null occurrence; whole words stay as they are", "Revenue and", null, "Quarterly revenue\nRevenue and profit", "Revenue and"],
  ])("%s", (_name, trigger, occurrence, spoken, shown) => {
    expect(shownTrigger(trigger as string, occurrence as number | null | undefined, spoken as string)).toBe(shown);
  });

  it("the action's hover label reads the whole word; the action keeps the stored one", () => {
    const a = { type: "zoom_and_highlight", trigger_word: "The bars cli", target_bbox: null, occurrence: 0, duration_ms: 900, degraded: false } as ActionView;
    expect(actionLabel(t, 0, a, "The bars climb.")).toBe("1 · Zoom & highlight · “The bars climb”");
    expect(a.trigger_word).toBe("The bars cli");
  });
});
