// The frame's banners: update, error, generation, edit conflict and save report.
import { useEffect, useState } from "preact/hooks";
import { JaVoiceGet, MODEL_NOT_THERE, PackGet, SPEECH_NOT_THERE, useLlmPack } from "../boot/PackGet";
import { normalizeError } from "../errors";
import { useStore, useT } from "../hooks";
import type { Translator } from "../i18n";
import type { Generation, GenerationWarning, Report } from "../store/context";
import type { UpdateInfo } from "../types";
import { TechDetails, techLines } from "./Details";
import { ProblemList, RepairNote } from "./ProblemList";

export type Tone = "info" | "warning" | "error";

export function generationTone(g: Generation): Tone {
  if (g.stage === "failed") return "error";
  if ((g.warnings.length || g.textDrafts.length) && !g.running) return "warning";
  return "info";
}

// The reasons of the text drafts, each once in the order first met, with the first detail given.
export function textDraftReasons(drafts: readonly GenerationWarning[]): { message_key: string; detail?: string }[] {
  const out: { message_key: string; detail?: string }[] = [];
  for (const d of drafts) {
    const held = out.find((r) => r.message_key === d.message_key);
    if (!held) out.push({ message_key: d.message_key, ...(d.detail ? { detail: d.detail } : {}) });
    else if (!held.detail && d.detail) held.detail = d.detail;
  }
  return out;
}

function TextDrafts({ g }: { g: Generation }) {
  const t = useT();
  const store = useStore();
  // Once in place, its control says so beside "Retry with the model".
  const llm = useLlmPack();
  if (!g.textDrafts.length) return null;
  const slides = g.textDrafts.map((d) => d.slide).filter((n): n is number => typeof n === "number").sort((a, b) => a - b);
  return (
    <div class="text-drafts" role="group" aria-label={t("generation.textDraftsTitle")}>
      <strong>{t.plural("generation.textDrafts", slides.length, { slides: slides.join(", ") })}</strong>
      <ul>
        {textDraftReasons(g.textDrafts).map((r) => (
          <li key={r.message_key}>
            {t.dyn(r.message_key)}
            <TechDetails lines={techLines(r, t)} />
          </li>
        ))}
      </ul>
      {llm && g.textDrafts.some((d) => MODEL_NOT_THERE.includes(d.message_key)) && <PackGet id={llm.id} />}
      {!g.running && (
        <button type="button" onClick={() => void store.generateProject(slides)}>
          {t("generation.redraft")}
        </button>
      )}
    </div>
  );
}

export function generationHead(t: Translator, g: Generation): string {
  if (g.running) return t("generation.title");
  return g.stage === "failed" ? t("generation.stage.failed") : t("generation.ready");
}

export function generationStageText(t: Translator, g: Generation): string {
  let text = t.dyn(`generation.stage.${g.stage}`);
  if (g.total > 0) text += ` · ${t.plural("generation.progress", g.total, { done: g.done.length, total: g.total })}`;
  if (g.current !== null) text += ` · ${t("generation.page", { slide: g.current })}`;
  return text;
}

// A save report's title; a refused save names what was not saved, never "saved".
export function reportTitle(t: Translator, r: Report): string {
  if (r.applied) return t.dyn(`report.title.${r.kind}`);
  if (r.kind === "yaml") return "storyboard.yaml";
  if (r.kind === "motion") return t("card.motion");
  return "story.md";
}

// The text beside a save report's title.
export function reportStatus(t: Translator, r: Report): string {
  if (!r.applied) return t("report.notApplied");
  if (r.changed_slides.length) return t.plural("report.changedSlides", r.changed_slides.length, { slides: r.changed_slides.join(", ") });
  if (r.kind === "motion") return "";
  return r.repairs.length ? t("report.saved") : t("report.noChange");
}

export function UpdateBanner({ onToast }: { onToast: (text: string) => void }) {
  const t = useT();
  const { api } = useStore();
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [hidden, setHidden] = useState(false);
  const [installing, setInstalling] = useState(false);
  useEffect(() => {
    api.update_check({}).then(setInfo, () => {});
  }, []);
  if (hidden || !info || !info.supported || !info.version) return null;
  const install = async () => {
    setInstalling(true);
    try {
      await api.update_install({});
    } catch (e) {
      onToast(t.dyn(normalizeError(e).message_key));
    } finally {
      setInstalling(false);
    }
  };
  return (
    <div class="banner info" role="region" aria-label={t("update.available", { version: info.version })}>
      <strong>{t("update.available", { version: info.version })}</strong>
      <button type="button" class="primary" disabled={installing} onClick={install}>
        {installing ? t("update.installing") : t("update.install")}
      </button>
      <button type="button" disabled={installing} onClick={() => setHidden(true)}>
        {t("update.later")}
      </button>
    </div>
  );
}

export function ErrorBanner() {
  const t = useT();
  const store = useStore();
  const error = store.s.error.value;
  const japanese = store.s.snapshot.value?.active_lang === "ja";
  if (!error) return null;
  return (
    <div class="banner error" role="alert">
      <div class="banner-head">
        <strong>{t.dyn(error.message_key)}</strong>
        <button type="button" onClick={() => store.dismissError()}>
          {t("action.close")}
        </button>
      </div>
      {error.diagnostics && error.diagnostics.length > 0 && <ProblemList problems={error.diagnostics} />}
      <TechDetails lines={techLines(error, t)} />
      {japanese && SPEECH_NOT_THERE.includes(error.message_key) && <JaVoiceGet />}
    </div>
  );
}

export function GenerationBanner() {
  const t = useT();
  const store = useStore();
  const g = store.s.generation.value;
  const japanese = store.s.snapshot.value?.active_lang === "ja";
  // Closed until the next run starts or this one fails.
  const [closed, setClosed] = useState(false);
  const failed = g.stage === "failed";
  useEffect(() => {
    if (g.running || failed) setClosed(false);
  }, [g.running, failed]);
  if (g.stage === "idle" || closed) return null;
  const pct = g.total > 0 ? Math.floor((g.done.length / g.total) * 100 + 0.5) : 0;
  return (
    <div class={`banner ${generationTone(g)} generation`} role="region" aria-label={generationHead(t, g)}>
      <div class="banner-head">
        <strong>{generationHead(t, g)}</strong>
        <span class="stage">{generationStageText(t, g)}</span>
        {!g.running && g.stage === "failed" && (
          <button type="button" onClick={() => void store.generateProject()}>
            {t("generation.retry")}
          </button>
        )}
        <button type="button" class="banner-close" aria-label={t("action.close")} onClick={() => setClosed(true)}>
          ×
        </button>
      </div>
      {g.total > 0 && <progress value={pct} max={100} />}
      {g.warnings.length > 0 && (
        <ul class="warnings">
          {g.warnings.map((w, i) => (
            <li key={i}>
              {typeof w.slide === "number" && <span class="tag">{t("generation.page", { slide: w.slide })}</span>}{" "}
              {t.dyn(w.message_key, w.params)}
              <TechDetails lines={techLines(w, t)} />
            </li>
          ))}
        </ul>
      )}
      <TextDrafts g={g} />
      {japanese && g.warnings.some((w) => SPEECH_NOT_THERE.includes(w.message_key)) && <JaVoiceGet />}
    </div>
  );
}

export function ConflictBanner() {
  const t = useT();
  const store = useStore();
  const conflict = store.s.conflict.value;
  if (!conflict) return null;
  return (
    <div class="banner warning" role="alert">
      <strong>{t("conflict.title")}</strong>{" "}
      <span>{conflict.kind === "slide" ? t("conflict.body", { slide: conflict.slide ?? "" }) : t("conflict.source")}</span>
      <button type="button" onClick={() => void store.resolveConflict("reload")}>
        {t("action.reload")}
      </button>
      <button type="button" onClick={() => void store.resolveConflict("overwrite")}>
        {t("action.overwrite")}
      </button>
    </div>
  );
}

export function ReportBanner() {
  const t = useT();
  const store = useStore();
  const r = store.s.report.value;
  if (!r) return null;
  return (
    <div class={`banner ${r.applied ? "info" : "error"}`} role="region" aria-label={reportTitle(t, r)}>
      <div class="banner-head">
        <strong>{reportTitle(t, r)}</strong>
        <span>{reportStatus(t, r)}</span>
        <button type="button" onClick={() => store.dismissReport()}>
          {t("action.close")}
        </button>
      </div>
      {r.repairs.length > 0 && (
        <details open>
          <summary>{t(r.applied ? "report.repaired" : "report.wouldRepair", { count: r.repairs.length })}</summary>
          <ul>
            {r.repairs.map((rep, i) => (
              <li key={i}>
                {typeof rep.slide === "number" && <span class="tag">{t("problem.slide", { slide: rep.slide })}</span>}{" "}
                {typeof rep.line === "number" && <span class="tag">{t("problem.line", { line: rep.line })}</span>}{" "}
                {rep.path && <code>{rep.path}</code>} <RepairNote note={rep} />
              </li>
            ))}
          </ul>
        </details>
      )}
      {r.notices.length > 0 && (
        <ul>
          {r.notices.map((n, i) => (
            <li key={i}>{t.dyn(n.message_key, { slide: typeof n.slide === "number" ? n.slide : "" })}</li>
          ))}
        </ul>
      )}
      <ProblemList problems={r.problems} />
    </div>
  );
}
