// Texts of the narration-language bar: estimates, remaining time, entry labels and the
// finished-translation notice.
import type { MessageKey, Params, Translator } from "../i18n";
import type { LanguageInfo, TranslationEvent } from "../types";

export interface Message {
  key: MessageKey;
  params: Params;
}

// Nearest multiple of 5, halves upward.
const round5 = (s: number) => Math.floor(s / 5 + 0.5) * 5;
const roundHalfUp = (x: number) => Math.floor(x + 0.5);

export function estimateText([low, high]: readonly [number, number]): Message {
  if (high < 60) {
    const lo = Math.max(5, round5(low));
    const hi = Math.max(lo, round5(high));
    return lo === hi ? { key: "time.seconds", params: { n: lo } } : { key: "time.secondsRange", params: { lo, hi } };
  }
  const lo = Math.max(1, roundHalfUp(low / 60));
  const hi = Math.max(lo, Math.ceil(high / 60));
  return lo === hi ? { key: "time.minutes", params: { n: lo } } : { key: "time.minutesRange", params: { lo, hi } };
}

export function remainingText(etaS: number | undefined | null): Message {
  const s = typeof etaS === "number" && Number.isFinite(etaS) ? etaS : 0;
  if (s < 60) return { key: "time.seconds", params: { n: Math.max(5, round5(s)) } };
  return { key: "time.minutes", params: { n: roundHalfUp(s / 60) } };
}

export const say = (t: Translator, m: Message) => t(m.key, m.params);

export function langName(t: Translator, lang: string): string {
  return t.dyn(`langName.${lang}`);
}

// The select entry of a language: job state first, then primary, then untranslated sections.
export function entryLabel(t: Translator, info: LanguageInfo): string {
  const lang = langName(t, info.lang);
  const job = info.job;
  if (job?.state === "queued") return t("langs.queued", { lang });
  if (job?.state === "loading") return t("langs.loading", { lang });
  if (job?.state === "running") return t("langs.translating", { lang, done: job.done, total: job.total });
  if (info.primary) return t("langs.primary", { lang });
  if (info.untranslated > 0) return t("langs.pending", { lang, count: info.untranslated });
  return lang;
}

// "12 slides, 3,400 characters": the size of a translation plan.
export function planSize(t: Translator, slides: number, chars: number): string {
  return t("translate.pages", {
    slides: t.plural("count.slides", slides),
    chars: t.plural("count.characters", chars, { count: new Intl.NumberFormat().format(chars) }),
  });
}

export function finishedText(
  t: Translator,
  notice: { lang: string; finished: NonNullable<TranslationEvent["finished"]> },
): string {
  const lang = langName(t, notice.lang);
  const f = notice.finished;
  if (f.error) return t("translate.failed", { lang, error: f.error });
  if (f.cancelled) return t.plural("translate.cancelled", f.translated, { lang });
  const done = t.plural("translate.done", f.translated, { lang });
  if (!f.failed.length) return done;
  return t("translate.donePartial", { done, failed: t.plural("translate.failedSlides", f.failed.length, { slides: f.failed.join(", ") }) });
}
