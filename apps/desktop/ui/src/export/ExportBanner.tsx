// The export banners of the frame: progress while an export runs, then the result with its
// play and reveal buttons and the voice credit line, or the failure with Retry when another
// attempt may succeed.
import { useEffect, useState } from "preact/hooks";
import { SPEECH_NOT_THERE, useJaVoiceMissing } from "../boot/PackGet";
import { copyText } from "../clipboard";
import { normalizeError } from "../errors";
import { TechDetails, techLines } from "../frame/Details";
import { EXPORT_DOCK_ID } from "../frame/SkipLinks";
import { useStore, useT } from "../hooks";
import type { Translator } from "../i18n";
import type { ExportFailure } from "../store/context";
import type { ExportProgress } from "../types";
import { exportRetryable, failedToast, failureText, fileName, folderOf } from "./rules";

// "1:05", or "1:02:03" from an hour on.
export function clockText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}` : `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// The step text: its name and count, the time since the export began and, once known, the time left.
function stepText(t: Translator, p: ExportProgress & { step: NonNullable<ExportProgress["step"]> }): string {
  const counts = { done: p.done, total: p.total };
  let text: string;
  if (p.step === "voicing") text = t("export.step.voicing", counts);
  else if (p.step === "capturing" || p.step === "encoding") text = `${t.dyn(`export.step.${p.step}`)} · ${t.plural("export.frames", p.total, counts)}`;
  else text = `${t.dyn(`export.step.${p.step}`)} · ${t("export.percent", { percent: exportPercent(p) ?? 0 })}`;
  text += ` · ${t("export.elapsed", { time: clockText(p.elapsed_ms ?? 0) })}`;
  // The time left rounded up: never "0:00" while work remains.
  if (p.remaining_ms != null) text += ` · ${t("export.remaining", { time: clockText(Math.ceil(p.remaining_ms / 1000) * 1000) })}`;
  return text;
}

// The stage text of the progress banner, with the counts when there are any.
export function exportStageText(t: Translator, p: ExportProgress | null): string {
  if (p?.step) return stepText(t, { ...p, step: p.step });
  const stage = p?.stage ?? "synthesizing";
  let text = t.dyn(`export.stage.${stage}`);
  if (p && p.total > 0) {
    const counts = { done: p.done, total: p.total };
    text += ` · ${t.plural(stage === "rendering" ? "export.frames" : "export.pages", p.total, counts)}`;
  }
  return text;
}

export function exportPercent(p: ExportProgress | null): number | null {
  if (!p || !(p.total > 0)) return null;
  return Math.round((p.done / p.total) * 100);
}

// The bar's share in whole percent: the whole export's when the event carries it (so a new step
// does not start it again), else the stage's count; floored, so 100 only once the video is written.
export function exportBarPercent(p: ExportProgress | null): number | null {
  if (p && typeof p.overall === "number" && Number.isFinite(p.overall)) {
    return Math.min(100, Math.max(0, Math.floor(p.overall * 100)));
  }
  return exportPercent(p);
}

// The frame's last row, under the main area and outside the banner column above it: the page
// above keeps its place, the project bar's Export/Cancel button too, and nothing is covered.
export function ExportBanner({ onToast }: { onToast: (text: string) => void }) {
  const store = useStore();
  const t = useT();
  const s = store.s;
  // How an export this page followed ended, said as the page that started it says it.
  const notice = s.exportNotice.value;
  useEffect(() => {
    if (!notice) return;
    store.set({ exportNotice: null });
    if (notice.outcome === "failed") onToast(failedToast(t, store.get().exportFailure, store.get().projectId));
    else onToast(t(notice.outcome === "cancelled" ? "export.cancelled" : "export.writtenAfterCancel"));
  }, [notice]);
  const failure = s.exportFailure.value;
  const shown = s.exporting.value || (failure !== null && failure.projectId === s.projectId.value) || s.exportResult.value !== null;
  if (!shown) return null;
  return (
    <div class="export-dock" id={EXPORT_DOCK_ID}>
      <ExportBannerBody onToast={onToast} />
    </div>
  );
}

function ExportBannerBody({ onToast }: { onToast: (text: string) => void }) {
  const store = useStore();
  const t = useT();
  const [where, setWhere] = useState<string | null>(null);
  const exporting = store.s.exporting.value;
  const progress = store.s.exportProgress.value;
  const result = store.s.exportResult.value;
  const failure = store.s.exportFailure.value;
  useEffect(() => setWhere(null), [result]);

  if (exporting) {
    const pct = exportBarPercent(progress);
    const overall = typeof progress?.overall === "number" ? pct : null;
    return (
      <div class="banner info export" role="region" aria-label={t("export.title")}>
        <div class="banner-head">
          <strong>{t("export.title")}</strong>
          {overall !== null && <span class="export-overall">{t("export.percent", { percent: overall })}</span>}
          <span class="stage">{exportStageText(t, progress)}</span>
        </div>
        {pct !== null && <progress value={pct} max={100} />}
        {store.s.exportCancel.value === "written" && (
          <p class="export-written" role="status">
            {t("export.writtenAfterCancel")}
          </p>
        )}
      </div>
    );
  }
  if (failure && failure.projectId === store.s.projectId.value) return <FailureBanner failure={failure} onToast={onToast} />;
  if (!result) return null;

  // Without a display (the headless shell) nothing opens: the banner says where the file is.
  const open = async (reveal: boolean) => {
    let failed: string | null = null;
    try {
      await store.api.ui_open_path({ path: result.output, reveal });
    } catch (e) {
      failed = t.dyn(normalizeError(e).message_key);
    }
    const env = failed === null ? await store.api.ui_environment({}).catch(() => null) : null;
    if (failed !== null || env?.file_dialogs === false) setWhere(result.output);
    if (failed !== null) onToast(failed);
  };
  const credits = result.credits ?? [];
  const copy = async () => onToast((await copyText(credits.join("\n"))) ? t("credits.copied") : t("status.copyFailed"));

  return (
    <div class="banner info export-result" role="region" aria-label={t("export.doneTitle")}>
      <div class="banner-head">
        <strong>{t("export.doneTitle")}</strong>
        <span>{t("export.doneBody", { name: fileName(result.output) })}</span>
        <span class="muted export-folder">{t("export.doneFolder", { folder: folderOf(result.output) })}</span>
        <button type="button" onClick={() => void open(false)}>
          {t("export.play")}
        </button>
        <button type="button" onClick={() => void open(true)}>
          {t("export.reveal")}
        </button>
        <button type="button" class="banner-close" aria-label={t("action.close")} onClick={() => store.clearExportResult()}>
          ×
        </button>
      </div>
      {where === result.output && (
        <p class="export-where" role="status">
          {t("export.whereIs", { path: where })}
        </p>
      )}
      {credits.length > 0 && (
        <div class="credit-line">
          <span>{t("export.creditHint", { credits: credits.join(" / ") })}</span>
          <button type="button" onClick={() => void copy()}>
            {t("credits.copy")}
          </button>
        </div>
      )}
    </div>
  );
}

function FailureBanner({ failure, onToast }: { failure: ExportFailure; onToast: (text: string) => void }) {
  const store = useStore();
  const t = useT();
  const { error } = failure;
  const japanese = store.s.snapshot.value?.active_lang === "ja";
  const jaVoiceMissing = useJaVoiceMissing() !== null;
  const text = failureText(error.detail);
  const retry = async () => {
    const outcome = await store.retryExport();
    if (outcome === "cancelled") onToast(t("export.cancelled"));
    else if (outcome === "written") onToast(t("export.writtenAfterCancel"));
    else if (outcome === "failed") onToast(failedToast(t, store.get().exportFailure, store.get().projectId));
  };
  return (
    <div class="banner error export-failed" role="alert">
      <div class="banner-head">
        <strong>{t.dyn(error.message_key, error.params)}</strong>
        {exportRetryable(error) && (
          <button type="button" class="primary" onClick={() => void retry()}>
            {t("export.retry")}
          </button>
        )}
        <button type="button" onClick={() => store.clearExportFailure()}>
          {t("action.close")}
        </button>
      </div>
      {/* Why, in one line: the voice's download is the Japanese card's. */}
      {japanese && jaVoiceMissing && SPEECH_NOT_THERE.includes(error.message_key) && <p class="warning export-why">{t("boot.without.ja")}</p>}
      <TechDetails lines={[...techLines({ code: error.code, message_key: error.message_key }, t), text.reason, ...text.more]}>
        {text.log.length > 0 && (
          <>
            <p>{t("export.browserLog")}</p>
            <pre class="browser-log">{text.log.join("\n")}</pre>
          </>
        )}
      </TechDetails>
    </div>
  );
}
