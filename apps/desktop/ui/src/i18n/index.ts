// UI locales, the start-up choice and the translators of the three dictionaries.
import { enUS, type MessageKey, type Messages } from "./messages/en-US";
import { zhCN } from "./messages/zh-CN";
import { jaJP } from "./messages/ja-JP";

export type { MessageKey };
// A message with a count: the keys "<base>.one" and "<base>.other" exist.
export type PluralKey = { [K in MessageKey]: K extends `${infer B}.one` ? (`${B}.other` extends MessageKey ? B : never) : never }[MessageKey];
export type Locale = "zh-CN" | "ja-JP" | "en-US";

// In the order of the UI-language select.
export const LOCALES: readonly { id: Locale; name: string }[] = [
  { id: "zh-CN", name: "简体中文" },
  { id: "ja-JP", name: "日本語" },
  { id: "en-US", name: "English" },
];
export const FALLBACK_LOCALE: Locale = "en-US";
export const LANG_STORAGE_KEY = "tavrel.lang";

const DICTIONARIES: Record<Locale, Messages> = { "zh-CN": zhCN, "ja-JP": jaJP, "en-US": enUS };

export type Params = Record<string, string | number>;

export interface Translator {
  (key: MessageKey, params?: Params): string;
  has(key: string): boolean;
  dyn(key: string, params?: Params): string;
  // The text of `${key}.${category}` for the count by the locale's plural rules (else
  // `${key}.other`), with "{count}" and the parameters filled.
  plural(key: PluralKey, count: number, params?: Params): string;
}

export function isLocale(value: unknown): value is Locale {
  return value === "zh-CN" || value === "ja-JP" || value === "en-US";
}

// Replaces each "{name}" whose name is among the parameters; others stay as written.
export function fill(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function makeTranslator(locale: Locale): Translator {
  const dict = DICTIONARIES[locale] as Record<string, string>;
  const has = (key: string) => Object.prototype.hasOwnProperty.call(dict, key);
  const t = ((key: MessageKey, params?: Params) => fill(dict[key] ?? key, params)) as Translator;
  t.has = has;
  t.dyn = (key, params) => (has(key) ? fill(dict[key], params) : key);
  const rules = new Intl.PluralRules(locale);
  t.plural = (key, count, params) => {
    const exact = `${key}.${rules.select(count)}`;
    return t.dyn(has(exact) ? exact : `${key}.other`, { count, ...params });
  };
  return t;
}

const translators = new Map<Locale, Translator>();
export function translator(locale: Locale): Translator {
  let t = translators.get(locale);
  if (!t) {
    t = makeTranslator(locale);
    translators.set(locale, t);
  }
  return t;
}

function mapLanguage(tag: string): Locale | null {
  const low = tag.toLowerCase();
  if (low === "zh" || low.startsWith("zh-")) return "zh-CN";
  if (low === "ja" || low.startsWith("ja-")) return "ja-JP";
  if (low === "en" || low.startsWith("en-")) return "en-US";
  return null;
}

export interface LocaleSources {
  storage: Pick<Storage, "getItem"> | null;
  languages?: readonly string[] | null;
  language?: string | null;
}

// The stored choice when valid, else the first preferred language that maps, else English.
export function chooseLocale({ storage, languages, language }: LocaleSources): Locale {
  let stored: string | null = null;
  try {
    stored = storage ? storage.getItem(LANG_STORAGE_KEY) : null;
  } catch {
    stored = null;
  }
  if (isLocale(stored)) return stored;
  const preferred = languages ? languages : language ? [language] : [];
  for (const tag of preferred) {
    const found = mapLanguage(tag);
    if (found) return found;
  }
  return FALLBACK_LOCALE;
}
