import { describe, expect, it } from "vitest";
import { chooseLocale, makeTranslator } from "../../src/i18n";
import { createStore } from "../../src/store";

const storageWith = (value: string | null) => ({ getItem: () => value, setItem: () => {} });
const throwing = {
  getItem: (): string | null => {
    throw new Error("denied");
  },
  setItem: () => {
    throw new Error("denied");
  },
};

describe("locale at start", () => {
  const cases: { name: string; storage: Pick<Storage, "getItem"> | null; languages?: string[] | null; language?: string; want: string }[] = [
    { name: "stored locale wins", storage: storageWith("ja-JP"), languages: ["en-US"], want: "ja-JP" },
    { name: "stored fr-FR ignored", storage: storageWith("fr-FR"), languages: ["zh-Hans"], want: "zh-CN" },
    { name: "pt-BR then ja", storage: null, languages: ["pt-BR", "ja"], want: "ja-JP" },
    { name: "upper-case Taiwanese Chinese", storage: null, languages: ["ZH-TW"], want: "zh-CN" },
    { name: "empty list", storage: null, languages: [], language: "ja", want: "en-US" },
    { name: "single language, no list", storage: null, languages: null, language: "en-GB", want: "en-US" },
    { name: "nothing at all", storage: null, want: "en-US" },
    { name: "'zhx' is no Chinese tag", storage: null, languages: ["zhx", "ja-JP"], want: "ja-JP" },
    { name: "storage that throws counts as no entry", storage: throwing, languages: ["ja-JP"], want: "ja-JP" },
  ];
  it.each(cases)("$name", ({ storage, languages, language, want }) => {
    expect(chooseLocale({ storage, languages, language })).toBe(want);
  });
});

describe("setLocale", () => {
  const deps = { invoke: async () => null, listen: async () => () => {} } as never;

  it("stores the locale and writes tavrel.lang", () => {
    const written = new Map<string, string>();
    const store = createStore({
      ...(deps as object),
      storage: { getItem: (k: string) => written.get(k) ?? null, setItem: (k: string, v: string) => void written.set(k, v) },
      languages: ["en-US"],
    } as never);
    store.setLocale("ja-JP");
    expect(store.get().locale).toBe("ja-JP");
    expect(written.get("tavrel.lang")).toBe("ja-JP");
    expect(store.get().error).toBeNull();
  });

  it("keeps the new locale when storage cannot be written and reports it", () => {
    const store = createStore({ ...(deps as object), storage: throwing, languages: ["en-US"] } as never);
    store.setLocale("zh-CN");
    expect(store.get().locale).toBe("zh-CN");
    expect(store.get().error).toEqual({ code: "E000", message_key: "error.unknown", detail: "local storage unavailable" });
  });
});

describe("translation", () => {
  const t = makeTranslator("en-US");

  it("fills placeholders and leaves unknown ones", () => {
    expect(t("generation.page", { slide: 3 })).toBe("Slide 3");
    expect(t.plural("generation.progress", 12, { done: 3, total: 12 })).toBe("3/12 slides");
    expect(t("report.repaired")).toBe(t.dyn("report.repaired"));
    expect(t("report.repaired")).toContain("{count}");
    expect(t("generation.page", { other: 1 })).toBe("Slide {slide}");
    expect(t("boot.speed", { rate: "{time}" })).toBe("{time}/s");
  });

  it("dyn shows a missing key as itself; has tells", () => {
    expect(t.dyn("boot.pack.unknown-pack")).toBe("boot.pack.unknown-pack");
    expect(t.dyn("boot.pack.fonts")).toBe("Fonts (Noto Sans CJK)");
    expect(t.has("boot.pack.fonts")).toBe(true);
    expect(t.has("boot.pack.nope")).toBe(false);
    expect(t.has("toString")).toBe(false);
    expect(t.dyn("constructor")).toBe("constructor");
  });

  it("plural picks the text of the count's category by the locale's rules, else the key's other", () => {
    const cases: { locale: "en-US" | "ja-JP" | "zh-CN"; count: number; slides: string; want: RegExp }[] = [
      { locale: "en-US", count: 1, slides: "5", want: /^Slide 5: / },
      { locale: "en-US", count: 3, slides: "1, 2, 3", want: /^Slides 1, 2, 3: / },
      { locale: "en-US", count: 0, slides: "", want: /^Slides : / },
      { locale: "ja-JP", count: 1, slides: "5", want: /^スライド 5：/ },
      { locale: "zh-CN", count: 3, slides: "1, 2, 3", want: /^第 1, 2, 3 页：/ },
    ];
    for (const c of cases) {
      expect(makeTranslator(c.locale).plural("generation.textDrafts", c.count, { slides: c.slides }), `${c.locale} ${c.count}`).toMatch(c.want);
    }
  });

  it("each locale has its own texts", () => {
    expect(makeTranslator("ja-JP")("generation.page", { slide: 2 })).toBe("スライド 2");
    expect(makeTranslator("zh-CN")("generation.page", { slide: 2 })).toBe("第 2 页");
  });
});
