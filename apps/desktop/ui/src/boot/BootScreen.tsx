// The first-run download screen: live figures of the active pack, overall progress, and after
// a failure its cause, the way on that helps and the files to place by hand.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { normalizeError } from "../errors";
import { TechDetails, techLines } from "../frame/Details";
import { useBoot, useStore, useT } from "../hooks";
import type { Translator } from "../i18n";
import type { ModelProgress, ModelStatusView } from "../types";
import { byteText, percent, timeText } from "./format";
import { ManualPack, SetAsideNote } from "./PackHelp";
import type { BootFailure } from "./run";
import { activePack, canGoWithout, packReady, StallWatch, videoReady } from "./state";
import { BEYOND_RETRY, CAUSES, byteCount, failureCause, filesAtFault, packLabel, phaseLabel, sentences } from "./words";

export { CAUSES, byteCount, failureCause, packLabel, phaseLabel };

// Bytes the pack holds on disk. A download's events count what is in place (the final event
// of a failure or a cancel what is left, `.part` files included); while files already on disk
// are being checked, the pack holds at least what the status found.
export function packBytes(pack: ModelStatusView, event: ModelProgress | undefined): number {
  if (pack.state === "ready" || event?.state === "ready") return pack.bytes_total;
  let held = pack.bytes_present;
  if (event && !(event.phase === "failed" && event.total === 0)) {
    held = event.phase === "checking" ? Math.max(event.done, pack.bytes_present) : event.done;
  }
  return Math.min(held, pack.bytes_total);
}

function packPercent(pack: ModelStatusView, event: ModelProgress | undefined): number {
  if (pack.state === "ready" || event?.state === "ready") return 100;
  return percent(packBytes(pack, event), pack.bytes_total);
}

// The models folder, asked for once the run has failed, with a button that opens it.
function useModelsFolder(failed: boolean): { dir: string | null; open: () => void; openError: string | null } {
  const store = useStore();
  const t = useT();
  const [dir, setDir] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  useEffect(() => {
    if (!failed) return;
    let live = true;
    store.api.ui_environment({}).then(
      (env) => {
        if (live) setDir(typeof env?.models_dir === "string" && env.models_dir ? env.models_dir : null);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [failed, store]);
  const open = () => {
    if (!dir) return;
    setOpenError(null);
    store.api.ui_open_path({ path: dir, reveal: false }).catch((e: unknown) => {
      const record = normalizeError(e);
      setOpenError(record.detail ? `${t.dyn(record.message_key)}: ${record.detail}` : t.dyn(record.message_key));
    });
  };
  return { dir, open, openError };
}

// Packs not in place whose files placing by hand mends; none for a failure no placing mends.
function manualPacks(models: readonly ModelStatusView[], progress: ReadonlyMap<string, ModelProgress>, failure: BootFailure | null): ModelStatusView[] {
  if (failure && BEYOND_RETRY.includes(failure.code)) return [];
  return models.filter((p) => !packReady(p, progress) && filesAtFault(p).length > 0);
}

// Per pack not yet in place, the files at fault to bring by hand: name, size, where to get
// them and the folder they go in.
function ManualFiles({ packs }: { packs: readonly ModelStatusView[] }) {
  const t = useT();
  if (!packs.length) return null;
  return (
    <section class="boot-manual" aria-labelledby="boot-manual-title">
      <h2 id="boot-manual-title">{t("boot.manualTitle")}</h2>
      <p class="boot-hint">{t("boot.manualHint")}</p>
      {packs.map((pack) => (
        <ManualPack key={pack.id} pack={pack} optional={canGoWithout(pack)} />
      ))}
    </section>
  );
}

// The way in without the packs the application can go without: its button's text and what it
// means, by the packs still missing.
function continueTexts(t: Translator, missing: readonly ModelStatusView[]): { label: string; hint: string } {
  if (missing.every((p) => p.purpose === "llm")) return { label: t("boot.continue"), hint: t("boot.continueHint") };
  const without = missing.map((p) => t.dyn(p.purpose === "llm" ? "boot.without.llm" : "boot.without.ja"));
  return { label: t("boot.continueOthers"), hint: sentences([t("boot.continueOthersHint"), ...without]) };
}

export function BootScreen() {
  const t = useT();
  const boot = useBoot();
  const models = boot.models.value;
  const progress = boot.progress.value;
  const error = boot.error.value;
  const failure = boot.failure.value;
  const folder = useModelsFolder(error !== null);
  // Retrying mends nothing the archive lacks: no retry, no list of files to place.
  const beyondRetry = failure !== null && BEYOND_RETRY.includes(failure.code);

  // The run's own clock: a page opened while it runs counts from when it began.
  const start = boot.startedAt.value;
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const active = activePack(models, progress);
  const event = active ? progress.get(active) ?? null : null;
  const watch = useMemo(() => new StallWatch(), []);
  const stalled = watch.update(event, Math.max(now, Date.now()));

  let overallDone = 0;
  let overallTotal = 0;
  for (const pack of models) {
    overallTotal += pack.bytes_total;
    overallDone += packBytes(pack, progress.get(pack.id));
  }
  // What is still to fetch, as the packs' state says it: the bytes missing of every pack not in place.
  let toFetch = 0;
  for (const pack of models) {
    if (!packReady(pack, progress)) toFetch += Math.max(0, pack.bytes_total - pack.bytes_present);
  }
  const liveDone = event ? event.done : overallDone;
  const liveTotal = event ? event.total : overallTotal;
  const livePercent = percent(liveDone, liveTotal);

  // After a failure with what a video needs in place, the way in comes first; after one no
  // retry mends and no way in, the message itself.
  const canContinue = error !== null && videoReady(models, progress);
  const missing = models.filter((p) => !packReady(p, progress));
  const way = continueTexts(t, missing);
  const retryRef = useRef<HTMLButtonElement>(null);
  const continueRef = useRef<HTMLButtonElement>(null);
  const alertRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!error) return;
    if (canContinue) continueRef.current?.focus();
    else if (beyondRetry) alertRef.current?.focus();
    else retryRef.current?.focus();
  }, [error, canContinue, beyondRetry]);

  let figures = "";
  if (event) {
    if (event.file_total > 0) {
      figures += `${byteText(event.file_done)} / ${byteText(event.file_total)} · `;
    }
    figures += `${byteText(event.done)} / ${byteText(event.total)}`;
    if (event.bytes_per_sec > 0) figures += ` · ${t("boot.speed", { rate: byteText(event.bytes_per_sec) })}`;
    if (event.eta_secs !== null && event.eta_secs !== undefined) {
      figures += ` · ${t("boot.remaining", { time: timeText(event.eta_secs) })}`;
    }
    figures += " · ";
  }
  figures += t("boot.elapsed", { time: timeText(Math.max(0, now - start) / 1000) });

  const failedEvent = failure?.pack ? progress.get(failure.pack) : undefined;
  const cause = failure ? failureCause(t, failure, failedEvent) : null;
  const manual = error ? manualPacks(models, progress, failure) : [];

  return (
    <main class="boot" aria-labelledby="boot-title">
      <section class="boot-card">
        <div class="boot-product">Tavrel</div>
        <h1 id="boot-title">{t("boot.title")}</h1>
        {/* A failure says one thing, its cause's own: "could not finish" only where retrying may. */}
        {!(error && beyondRetry) && <p class="boot-sub">{error ? t("boot.failed") : t("boot.subtitle")}</p>}
        {error && (
          <div class="boot-error" role="alert" ref={alertRef} tabIndex={-1}>
            <p>{t.dyn(error)}</p>
            {cause && <p class="boot-cause">{cause}</p>}
            {failure && <TechDetails lines={techLines({ ...failure, message_key: error }, t)} />}
          </div>
        )}
        {canContinue && <p class="boot-continue-hint">{way.hint}</p>}
        {error && <SetAsideNote entries={boot.setAside.value} models={models} />}

        {!error && (models.length > 0 || event) && (
          <div class="boot-live">
            <div class="boot-live-head">
              <span class="spinner" aria-hidden="true" />
              <span class="boot-live-label" aria-live="polite">
                {phaseLabel(t, event ? event.phase : "checking")}
                {active ? ` · ${packLabel(t, active)}` : ""}
              </span>
              <span class="boot-live-percent">{livePercent}%</span>
            </div>
            {event?.file && (
              <div class="boot-file" title={event.file}>
                {event.file}
              </div>
            )}
            <progress value={liveDone} max={Math.max(1, liveTotal)} aria-label={t("boot.overall")} />
            <div class="boot-figures">{figures}</div>
            {stalled && <p class="boot-stalled warning">{t("boot.stalled")}</p>}
          </div>
        )}

        {models.length > 0 && (
          <div class="boot-overall">
            <div class="boot-row-head">
              <span>{t("boot.overall")}</span>
              <span>
                {byteText(overallDone)} / {byteText(overallTotal)} · {percent(overallDone, overallTotal)}%
              </span>
            </div>
            <progress value={overallDone} max={Math.max(1, overallTotal)} aria-label={t("boot.overall")} />
            <ul class="boot-packs">
              {models.map((pack) => {
                const ev = progress.get(pack.id);
                const ready = pack.state === "ready" || ev?.state === "ready";
                const right = pack.state === "ready"
                  ? t("models.state.ready")
                  : ev
                    ? `${phaseLabel(t, ev.phase)} ${packPercent(pack, ev)}%`
                    : t.dyn(`models.state.${pack.state}`);
                return (
                  <li key={pack.id} class={pack.id === active ? "boot-pack active" : "boot-pack"}
                      aria-current={pack.id === active ? "step" : undefined}>
                    <div class="boot-row-head">
                      <span>{ready ? "✓ " : ""}{packLabel(t, pack.id)}</span>
                      <span>{right}</span>
                    </div>
                    {!ready && ev && <progress value={ev.done} max={Math.max(1, ev.total)} aria-label={packLabel(t, pack.id)} />}
                  </li>
                );
              })}
            </ul>
          </div>
        )}

        {/* What to expect of a download; after a failure the lines above say what happened. */}
        {!error && toFetch > 0 && <p class="boot-hint">{t("boot.hint", { size: byteText(toFetch) })}</p>}
        {/* One instruction for placing files by hand: the list below when it has files, else the folder. */}
        {error && !beyondRetry && folder.dir && manual.length === 0 && (
          <p class="boot-folder">
            {t("boot.folder")} <code>{folder.dir}</code>
          </p>
        )}
        {error && (
          <div class="boot-actions">
            {canContinue && (
              <button type="button" class="primary" ref={continueRef} onClick={() => boot.proceed()}>
                {way.label}
              </button>
            )}
            {!beyondRetry && (
              <button type="button" class={canContinue ? undefined : "primary"} ref={retryRef} onClick={() => boot.retry()}>
                {t("boot.retry")}
              </button>
            )}
            {folder.dir && (
              <button type="button" onClick={folder.open}>
                {t("boot.openFolder")}
              </button>
            )}
          </div>
        )}
        {error && folder.openError && <p class="boot-open-error warning">{folder.openError}</p>}
        {error && <ManualFiles packs={manual} />}
      </section>
    </main>
  );
}
