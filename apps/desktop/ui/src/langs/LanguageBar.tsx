// The narration-language bar: in the top bar the language select with its add entries; in
// the strip below it ("actions") the job chips, translating the rest, copying the translation
// pack and removing a language, so the top bar keeps one row.
import { useEffect, useState } from "preact/hooks";
import { copyText } from "../clipboard";
import { useStore, useT } from "../hooks";
import type { LanguageInfo } from "../types";
import { JobDialog } from "./JobDialog";
import { buildPack, packCount } from "./pack";
import { PlanDialog } from "./PlanDialog";
import { entryLabel, finishedText, langName, remainingText, say } from "./text";
import "./langs.css";

export const LANGUAGES = ["zh", "ja", "en"] as const;
const ADD = "add:";

type Open = { kind: "add" | "translate" | "busy"; lang: string } | null;

// Turns a finished translation into one toast and dismisses the notice.
export function useTranslationNotice(onToast: (text: string) => void) {
  const store = useStore();
  const t = useT();
  const notice = store.s.translationNotice.value;
  useEffect(() => {
    if (!notice) return;
    onToast(finishedText(t, notice));
    store.dismissTranslationNotice();
  }, [notice]);
}

export function LanguageBar({ onToast, part = "select" }: { onToast: (text: string) => void; part?: "select" | "actions" }) {
  const t = useT();
  const store = useStore();
  const snapshot = store.s.snapshot.value;
  const busy = store.s.busy.value;
  const running = store.s.generation.value.running;
  const [open, setOpen] = useState<Open>(null);
  const [confirm, setConfirm] = useState(false);
  const active = snapshot?.active_lang ?? "";

  useEffect(() => setConfirm(false), [active]);

  if (!snapshot || !active || running) {
    if (part === "actions") return null;
    return (
      <label class="lang-bar">
        <span>{t("langs.label")}</span>
        <select disabled>
          <option>{t("langs.analyzing")}</option>
        </select>
      </label>
    );
  }

  const languages = snapshot.languages;
  const info = languages.find((l) => l.lang === active);
  const missing = LANGUAGES.filter((code) => !languages.some((l) => l.lang === code));
  const label = (l: LanguageInfo) => entryLabel(t, l);

  const choose = (value: string) => {
    if (value.startsWith(ADD)) {
      setOpen({ kind: "add", lang: value.slice(ADD.length) });
      return;
    }
    if (languages.find((l) => l.lang === value)?.job) {
      setOpen({ kind: "busy", lang: value });
      return;
    }
    if (value !== active) void store.setLanguage(value);
  };

  const copyPack = async () => {
    const current = store.get().snapshot;
    if (!current) return;
    const copied = await copyText(buildPack(current).text);
    onToast(copied ? t.plural("status.translationCopied", packCount(current)) : t("status.copyFailed"));
  };

  if (part === "actions") {
    const jobs = languages.filter((l) => l.job);
    const dialogs = (
      <>
        {open && open.kind !== "busy" && <PlanDialog lang={open.lang} mode={open.kind} onClose={() => setOpen(null)} />}
        {open && open.kind === "busy" && <JobDialog lang={open.lang} onClose={() => setOpen(null)} />}
      </>
    );
    // A dialog opened here outlives the strip: a finished job's dialog stays open.
    if (!jobs.length && !(info && !info.primary)) return dialogs;
    return (
      <div class="lang-bar lang-actions">
        {jobs.map((l) => (
          <button key={l.lang} type="button" class="chip job-chip" title={t("busy.title", { lang: langName(t, l.lang) })}
                  onClick={() => setOpen({ kind: "busy", lang: l.lang })}>
            <span class="spinner" aria-hidden="true" />
            {l.job!.state === "running"
              ? t("langs.chip", {
                  lang: langName(t, l.lang), done: l.job!.done, total: l.job!.total, time: say(t, remainingText(l.job!.eta_s)),
                })
              : label(l)}
          </button>
        ))}
        {info && !info.primary && info.untranslated > 0 && (
          <>
            <button type="button" onClick={() => setOpen({ kind: "translate", lang: active })}>
              {t.plural("action.translateRest", info.untranslated)}
            </button>
            <button type="button" onClick={() => void copyPack()}>
              {t("action.copyTranslationPack")}
            </button>
          </>
        )}
        {info && !info.primary && (
          <button
            type="button"
            class={confirm ? "danger" : ""}
            disabled={busy}
            onMouseLeave={() => setConfirm(false)}
            onBlur={() => setConfirm(false)}
            onClick={() => {
              if (!confirm) {
                setConfirm(true);
                return;
              }
              setConfirm(false);
              void store.removeLanguage(active);
            }}
          >
            {confirm ? t("action.confirmRemove", { lang: langName(t, active) }) : t("action.removeLanguage")}
          </button>
        )}
        {dialogs}
      </div>
    );
  }

  return (
    <div class="lang-bar">
      <label>
        <span>{t("langs.label")}</span>
        <select
          value={active}
          disabled={busy}
          onChange={(e) => {
            const select = e.currentTarget as HTMLSelectElement;
            const value = select.value;
            select.value = active; // the select always shows the active language
            choose(value);
          }}
        >
          {languages.map((l) => (
            <option key={l.lang} value={l.lang}>
              {label(l)}
            </option>
          ))}
          {missing.length > 0 && (
            <optgroup label={t("langs.add")}>
              {missing.map((code) => (
                <option key={code} value={ADD + code}>
                  {t("langs.addOption", { lang: langName(t, code) })}
                </option>
              ))}
            </optgroup>
          )}
        </select>
      </label>
      {open && open.kind !== "busy" && <PlanDialog lang={open.lang} mode={open.kind} onClose={() => setOpen(null)} />}
      {open && open.kind === "busy" && <JobDialog lang={open.lang} onClose={() => setOpen(null)} />}
    </div>
  );
}
