import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { actionLabel, motionText } from "../../src/cards/hover";
import { makeTranslator, type Locale } from "../../src/i18n";

const LOCALES: Locale[] = ["en-US", "ja-JP", "zh-CN"];

// The wire names of one of the core's storyboard enums, read from its header, so a value added
// there fails here until it has a label.
function coreWireNames(type: string): string[] {
  const header = readFileSync(resolve(process.cwd(), "../../../libs/binder/include/tvrl_binder/model_enums.hpp"), "utf8");
  const block = new RegExp(`struct EnumNames<model::${type}>\\s*\\{[^}]*?wire\\s*=\\s*\\{([^}]*)\\}`).exec(header);
  if (!block) throw new Error(`EnumNames<model::${type}> not found`);
  return [...block[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
}

describe("labels of what the core sends", () => {
  it("reads the core's nine camera-action types", () => {
    expect(coreWireNames("ActionType")).toEqual([
      "camera_overview", "zoom_and_highlight", "pan_and_zoom", "callout_arrow", "step_reveal",
      "reveal", "hide", "build_step", "transition_only",
    ]);
  });

  it.each([
    ["ActionType", "motion."],
    ["HighlightStyle", "highlight."],
    ["TransitionEffect", "transition."],
    ["TransitionParam", "transition.param."],
  ])("every %s value has a label in every UI language", (type, prefix) => {
    const missing: string[] = [];
    for (const locale of LOCALES) {
      const t = makeTranslator(locale);
      for (const name of coreWireNames(type)) if (!t.has(`${prefix}${name}`)) missing.push(`${locale} ${prefix}${name}`);
    }
    expect(missing).toEqual([]);
  });

  it("an action of every type reads in words, never as a key; an unknown type reads as a camera action", () => {
    for (const locale of LOCALES) {
      const t = makeTranslator(locale);
      const shown = coreWireNames("ActionType").map((type) => actionLabel(t, 0, { type, trigger_word: null, occurrence: 0 } as never));
      expect(shown.filter((s) => /motion\.|_/.test(s)), locale).toEqual([]);
      expect(new Set(shown).size, locale).toBe(shown.length);
      expect(motionText(t, "spin")).toBe(t("motion.other"));
    }
    expect(motionText(makeTranslator("en-US"), "reveal")).toBe("Reveal");
    expect(motionText(makeTranslator("ja-JP"), "build_step")).toBe("アニメーションの段階");
  });
});
