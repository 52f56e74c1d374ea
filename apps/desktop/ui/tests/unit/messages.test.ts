import { describe, expect, it } from "vitest";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";
import { zhCN } from "../../src/i18n/messages/zh-CN";
import fixture from "./message-keys.json";

const dictionaries = { "en-US": enUS, "zh-CN": zhCN, "ja-JP": jaJP } as Record<string, Record<string, string>>;
const placeholders = (text: string) => [...new Set([...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]))].sort();

// Texts made only of placeholders, figures or names read the same in every language.
const SAME_AS_ENGLISH = new Set(["langs.chip", "action.ok", "export.percent"]);

describe("dictionaries", () => {
  it("the fixture lists 595 distinct keys", () => {
    expect(fixture.length).toBe(595);
    expect(new Set(fixture.map((k) => k.key)).size).toBe(595);
  });

  it.each(Object.keys(dictionaries))("%s has exactly the fixture's keys", (locale) => {
    expect(Object.keys(dictionaries[locale]).sort()).toEqual(fixture.map((k) => k.key).sort());
  });

  it("every text holds exactly its key's placeholders", () => {
    const wrong: string[] = [];
    for (const { key, placeholders: want } of fixture) {
      for (const [locale, dict] of Object.entries(dictionaries)) {
        if (JSON.stringify(placeholders(dict[key] ?? "")) !== JSON.stringify([...want].sort())) wrong.push(`${locale} ${key}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it("no text is empty, equals its key or holds markup", () => {
    const wrong: string[] = [];
    for (const [locale, dict] of Object.entries(dictionaries)) {
      for (const [key, text] of Object.entries(dict)) {
        if (!text.trim() || text === key || /<\/?[a-zA-Z][^>]*>|&[a-z]+;|&#/.test(text)) wrong.push(`${locale} ${key}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it("Chinese and Japanese texts are written in their scripts and differ from English", () => {
    const han = /\p{Script=Han}/u;
    const kanaOrHan = /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u;
    const wrong: string[] = [];
    for (const { key } of fixture) {
      if (SAME_AS_ENGLISH.has(key)) continue;
      if (!han.test(zhCN[key as keyof typeof zhCN]) || zhCN[key as keyof typeof zhCN] === enUS[key as keyof typeof enUS]) wrong.push(`zh-CN ${key}`);
      if (!kanaOrHan.test(jaJP[key as keyof typeof jaJP]) || jaJP[key as keyof typeof jaJP] === enUS[key as keyof typeof enUS]) wrong.push(`ja-JP ${key}`);
    }
    expect(wrong).toEqual([]);
  });

  // Settings, addresses, codes and key-like words belong behind Details (the tech.* texts).
  it("no text a person reads names a setting, an address, a code or a pack id", () => {
    const wrong: string[] = [];
    for (const [locale, dict] of Object.entries(dictionaries)) {
      for (const [key, text] of Object.entries(dict)) {
        if (key.startsWith("tech.")) continue;
        if (/TVRL_|https?:\/\/|\bE\d{3}\b|\bgemma4\b|\bmmproj\b|\berror\.[a-z]/.test(text.replace("Gemma 4 E4B", ""))) wrong.push(`${locale} ${key}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  // The glossary: a slide is 幻灯片, and 页 only counts slides ("第 3 页", "{count} 页").
  it("the card's Chinese texts name a slide 幻灯片 and use 页 only to count", () => {
    const card = /^(card|voice|transition|motion|highlight)\./;
    const counted = /第\s*(\{[A-Za-z0-9_]+\}|[一二三四五六七八九十\d]+)\s*页|\{[A-Za-z0-9_]+\}\s*页/g;
    const wrong = Object.entries(zhCN).filter(([key, text]) => card.test(key) && text.replace(counted, "").includes("页"));
    expect(wrong).toEqual([]);
  });

  it.each([
    ["status.translationCopied.other", "Translation pack copied ({count} slides). Translate it with an external AI, then use “Paste AI result”"],
    ["status.needsRegenerate", "Narration changed — click Regenerate to renew the audio"],
    ["directive.pause", "Insert a pause (0–5 s)"],
    ["time.secondsRange", "about {lo}–{hi} s"],
    ["element.where", "{region} · ~{area}% of the slide"],
    ["export.saveAs", "Save as…"],
    ["boot.subtitle", "Preparing the local voice and language models — this only happens on first launch."],
    ["boot.hint", "{size} to download. Keep this window open; you'll be prompted to retry if it fails."],
    ["generation.progress.other", "{done}/{total} slides"],
  ])("English %s", (key, text) => {
    expect(enUS[key as keyof typeof enUS]).toBe(text);
  });
});
