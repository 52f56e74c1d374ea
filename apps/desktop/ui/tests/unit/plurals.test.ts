import { describe, expect, it } from "vitest";
import { makeTranslator, type Locale, type PluralKey } from "../../src/i18n";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";
import { zhCN } from "../../src/i18n/messages/zh-CN";
import { finishedText, planSize } from "../../src/langs/text";

const dictionaries: Record<Locale, Record<string, string>> = { "en-US": enUS, "ja-JP": jaJP, "zh-CN": zhCN };
const LOCALES = Object.keys(dictionaries) as Locale[];
const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]);

// Placeholders that hold a number of things, or a list of slide numbers.
const COUNTS = new Set(["count", "n", "total", "pages", "bytes", "chars", "size", "limit", "slides"]);
// Texts whose number has no word that agrees with it.
const NO_NOUN = new Set([
  "report.repaired", "report.wouldRepair", // "Repaired automatically (3)"
  "langs.pending", "langs.translating", "langs.chip", // "Japanese (3 untranslated)", "(translating 2/4)"
  "export.step.voicing", // "Voicing slide 2 of 4": the slide's place
  "time.seconds", "time.minutes", // "about 5 s", "about 2 min"
  "pack.get.download", "boot.hint", // "Download Japanese voice (212.4 MiB)", "31.4 MiB to download": sizes in units
  "diag.STORY001.tooLarge", "diag.STORY001.tooManyDirectives", // over limits of millions
  "element.named.shape", "element.named.pic", "element.named.chart", "element.named.table", "element.named.media", "element.named.other", // "Chart 2": a name
  // Filled with the phrases of plural families: "boot.bytes", "count.slides" and "count.characters".
  "boot.cause.rejected", "translate.pages",
]);

// "<base>.one" with "<base>.other" ("motion.other" alone is a motion kind).
const families = Object.keys(enUS)
  .filter((k) => k.endsWith(".one") && `${k.slice(0, -".one".length)}.other` in enUS)
  .map((k) => k.slice(0, -".one".length)) as PluralKey[];

// Every placeholder of a family filled for a count of n: a list of n slide numbers for "slides".
function paramsFor(n: number): Record<string, string | number> {
  return {
    count: n, n, done: 1, total: n, pages: n, bytes: n, lang: "Japanese", time: "about 5 s",
    slides: Array.from({ length: n }, (_, i) => i + 3).join(", "),
  };
}

describe("plural forms", () => {
  it("every message with a count or a list of slides has its plural forms", () => {
    const plain: string[] = [];
    for (const [key, text] of Object.entries(enUS)) {
      if (/\.(one|other)$/.test(key) || NO_NOUN.has(key)) continue;
      if (placeholders(text).some((p) => COUNTS.has(p))) plain.push(key);
    }
    expect(plain).toEqual([]);
    expect(families.length).toBeGreaterThan(15);
  });

  it("each family has both forms in each language; Japanese and Chinese have one form, English two", () => {
    const wrong: string[] = [];
    for (const base of families) {
      for (const locale of LOCALES) {
        const dict = dictionaries[locale];
        if (!(`${base}.one` in dict) || !(`${base}.other` in dict)) wrong.push(`${locale} ${base}: a form is missing`);
        else if (locale === "en-US" && dict[`${base}.one`] === dict[`${base}.other`]) wrong.push(`${locale} ${base}: one form`);
        else if (locale !== "en-US" && dict[`${base}.one`] !== dict[`${base}.other`]) wrong.push(`${locale} ${base}: two forms`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it.each(LOCALES)("%s: every family for 1, 2 and 5 is filled, names its number and agrees with it", (locale) => {
    const t = makeTranslator(locale);
    const dict = dictionaries[locale];
    const singular = /\b(slide|frame|byte|character|translation)s?\b/gi;
    for (const base of families) {
      for (const n of [1, 2, 5]) {
        const text = t.plural(base, n, paramsFor(n));
        const tag = `${locale} ${base} ${n}: ${text}`;
        expect(text, tag).not.toMatch(/\{[A-Za-z0-9_]+\}/);
        expect(text, tag).toContain(placeholders(dict[`${base}.other`]).includes("slides") ? String(paramsFor(n).slides) : String(n));
        if (locale !== "en-US") {
          expect(text, tag).toBe(t.plural(base, 5, paramsFor(n)));
          continue;
        }
        expect(text, tag).toBe(makeTranslator(locale).dyn(`${base}.${n === 1 ? "one" : "other"}`, { count: n, ...paramsFor(n) }));
        // The noun after the number or before the list agrees with it.
        for (const m of text.matchAll(singular)) {
          const plural = m[0].toLowerCase().endsWith("s");
          const near = text.slice(Math.max(0, m.index! - 12), m.index! + m[0].length + 12);
          if (!new RegExp(`(^|\\D)${n}(\\D|$)`).test(near) && !near.includes(String(paramsFor(n).slides))) continue;
          expect(plural, `${tag} (“${m[0]}”)`).toBe(n !== 1);
        }
      }
    }
  });

  it("the lines a person read wrong with one slide", () => {
    const cases: { locale: Locale; text: (t: ReturnType<typeof makeTranslator>) => string; want: string }[] = [
      { locale: "en-US", text: (t) => planSize(t, 1, 90), want: "1 slide, 90 characters" },
      { locale: "en-US", text: (t) => planSize(t, 5, 1200), want: "5 slides, 1,200 characters" },
      { locale: "en-US", text: (t) => planSize(t, 2, 1), want: "2 slides, 1 character" },
      { locale: "ja-JP", text: (t) => planSize(t, 1, 90), want: "スライド 1 枚、90 文字" },
      { locale: "zh-CN", text: (t) => planSize(t, 1, 90), want: "1 页幻灯片，90 个字符" },
      { locale: "en-US", text: (t) => t.plural("action.translateRest", 1), want: "Translate the remaining 1 slide" },
      { locale: "en-US", text: (t) => t.plural("action.translateRest", 2), want: "Translate the remaining 2 slides" },
      { locale: "en-US", text: (t) => t.plural("status.translationCopied", 1), want: "Translation pack copied (1 slide). Translate it with an external AI, then use “Paste AI result”" },
      { locale: "en-US", text: (t) => t.plural("report.changedSlides", 1, { slides: "6" }), want: "Slide 6 changed" },
      { locale: "en-US", text: (t) => t.plural("report.changedSlides", 2, { slides: "2, 6" }), want: "Slides 2, 6 changed" },
      { locale: "ja-JP", text: (t) => t.plural("report.changedSlides", 1, { slides: "6" }), want: "スライド 6 を変更しました" },
      { locale: "zh-CN", text: (t) => t.plural("report.changedSlides", 1, { slides: "6" }), want: "第 6 页已更改" },
      { locale: "en-US", text: (t) => t.plural("generation.progress", 1, { done: 0, total: 1 }), want: "0/1 slide" },
      { locale: "en-US", text: (t) => t.plural("boot.bytes", 1, { n: "1" }), want: "1 byte" },
      { locale: "en-US", text: (t) => finishedText(t, { lang: "en", finished: { translated: 1, failed: [4], cancelled: false } }), want: "English: 1 slide translated; slide 4 failed" },
      { locale: "ja-JP", text: (t) => finishedText(t, { lang: "en", finished: { translated: 1, failed: [4], cancelled: false } }), want: "英語：1 枚のスライドを翻訳しました。ただし、スライド 4 は失敗しました" },
      { locale: "zh-CN", text: (t) => finishedText(t, { lang: "en", finished: { translated: 1, failed: [4], cancelled: false } }), want: "英语：已翻译 1 页；但第 4 页失败" },
      { locale: "en-US", text: (t) => finishedText(t, { lang: "en", finished: { translated: 1, failed: [], cancelled: true } }), want: "English: translation stopped after 1 slide" },
    ];
    for (const c of cases) {
      const got = c.text(makeTranslator(c.locale));
      expect(got, `${c.locale} ${c.want}`).toBe(c.want);
    }
  });
});
