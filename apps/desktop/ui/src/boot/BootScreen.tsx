// The first-run download screen: live figures of the active pack, overall progress, retry.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { normalizeError } from "../errors";
import { TechDetails, techLines } from "../frame/Details";
import { useBoot, useStore, useT } from "../hooks";
import type { Translator } from "../i18n";
import type { ModelProgress, ModelStatusView } from "../types";
import { byteText, percent, timeText } from "./format";
import type { BootFailure } from "./run";
import { activePack, packReady, StallWatch, videoReady } from "./state";

export function packLabel(t: Translator, id: string): string {
  return t.has(`boot.pack.${id}`) ? t.dyn(`boot.pack.${id}`) : id;
}

export function phaseLabel(t: Translator, phase: string): string {
  return t.has(`boot.phase.${phase}`) ? t.dyn(`boot.phase.${phase}`) : phase;
}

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

// The sentence of a failure's cause by its code, naming the file (else the pack) it concerns.
// A pack check's other codes have none: E201 (a pack the manifest does not list) and E208
// (cancelled, never a failure).
export const CAUSES: Readonly<Record<string, string>> = {
  E202: "boot.cause.checksum",
  E205: "boot.cause.download",
  E206: "boot.cause.space",
  E207: "boot.cause.busy",
  E209: "boot.cause.io",
  E210: "boot.cause.rejected",
  E211: "boot.cause.archive",
};

// "16,467,736 bytes": every UI language groups digits by three with commas.
export function byteCount(t: Translator, n: number): string {
  const whole = Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
  return t.plural("boot.bytes", whole, { n: whole.toLocaleString("en-US") });
}

export function failureCause(t: Translator, failure: BootFailure, event: ModelProgress | undefined): string | null {
  const key = CAUSES[failure.code];
  if (!key) return null;
  const file = event?.file || (failure.pack ? packLabel(t, failure.pack) : "");
  if (key !== "boot.cause.rejected") return t.dyn(key, { file });
  return t.dyn(key, {
    file,
    size: byteCount(t, event?.rejected_bytes ?? 0),
    expected: byteCount(t, event?.file_total ?? 0),
    aside: event?.rejected_as ?? `${file}.rejected`,
  });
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

function manualPacks(models: readonly ModelStatusView[], progress: ReadonlyMap<string, ModelProgress>): ModelStatusView[] {
  return models.filter((p) => !packReady(p, progress) && p.files && p.files.length > 0);
}

function hasManualFiles(models: readonly ModelStatusView[], progress: ReadonlyMap<string, ModelProgress>): boolean {
  return manualPacks(models, progress).length > 0;
}

// Per pack not yet in place, the files to bring by hand: name, size, where to get them and the
// folder they go in.
function ManualFiles({ models, progress }: { models: readonly ModelStatusView[]; progress: ReadonlyMap<string, ModelProgress> }) {
  const t = useT();
  const packs = manualPacks(models, progress);
  if (!packs.length) return null;
  return (
    <section class="boot-manual" aria-labelledby="boot-manual-title">
      <h2 id="boot-manual-title">{t("boot.manualTitle")}</h2>
      <p class="boot-hint">{t("boot.manualHint")}</p>
      {packs.map((pack) => (
        <div key={pack.id} class="boot-manual-pack" data-pack={pack.id}>
          <h3>
            {packLabel(t, pack.id)}
            {pack.purpose === "llm" && <span class="boot-optional"> · {t("boot.optional")}</span>}
          </h3>
          {pack.dir && (
            <p class="boot-manual-dir">
              {t("boot.manualPut")} <code>{pack.dir}</code>
            </p>
          )}
          <ul>
            {pack.files!.map((f) => (
              <li key={f.name} data-file={f.name}>
                <div class="boot-row-head">
                  <code class="boot-file-name">{f.name}</code>
                  <span class="boot-file-size" title={String(f.bytes)}>
                    {byteText(f.bytes)} · {t.dyn(`boot.fileState.${f.state}`)}
                  </span>
                </div>
                {f.urls.map((url) => (
                  <code key={url} class="boot-url">{url}</code>
                ))}
              </li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}

export function BootScreen() {
  const t = useT();
  const boot = useBoot();
  const models = boot.models.value;
  const progress = boot.progress.value;
  const error = boot.error.value;
  const failure = boot.failure.value;
  const folder = useModelsFolder(error !== null);

  const [start] = useState(() => Date.now());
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
  const liveDone = event ? event.done : overallDone;
  const liveTotal = event ? event.total : overallTotal;
  const livePercent = percent(liveDone, liveTotal);

  // After a failure with the voices in place, the way in comes first.
  const canContinue = error !== null && videoReady(models, progress);
  const retryRef = useRef<HTMLButtonElement>(null);
  const continueRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (error) (canContinue ? continueRef : retryRef).current?.focus();
  }, [error, canContinue]);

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
  figures += t("boot.elapsed", { time: timeText((now - start) / 1000) });

  return (
    <main class="boot" aria-labelledby="boot-title">
      <section class="boot-card">
        <div class="boot-product">Tavrel</div>
        <h1 id="boot-title">{t("boot.title")}</h1>
        <p class="boot-sub">{error ? t("boot.failed") : t("boot.subtitle")}</p>
        {error && (
          <div class="boot-error" role="alert">
            <p>{t.dyn(error)}</p>
            {failure && failureCause(t, failure, failure.pack ? progress.get(failure.pack) : undefined) && (
              <p class="boot-cause">{failureCause(t, failure, failure.pack ? progress.get(failure.pack) : undefined)}</p>
            )}
            {failure && <TechDetails lines={techLines({ ...failure, message_key: error }, t)} />}
          </div>
        )}
        {canContinue && <p class="boot-continue-hint">{t("boot.continueHint")}</p>}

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
            <progress value={liveDone} max={Math.max(1, liveTotal)} />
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
            <progress value={overallDone} max={Math.max(1, overallTotal)} />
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
                    {!ready && ev && <progress value={ev.done} max={Math.max(1, ev.total)} />}
                  </li>
                );
              })}
            </ul>
          </div>
        )}

        {/* What to expect of a download; after a failure the lines above say what happened. */}
        {!error && <p class="boot-hint">{t("boot.hint")}</p>}
        {/* One instruction for placing files by hand: the list below when it has files, else the folder. */}
        {error && folder.dir && !hasManualFiles(models, progress) && (
          <p class="boot-folder">
            {t("boot.folder")} <code>{folder.dir}</code>
          </p>
        )}
        {error && (
          <div class="boot-actions">
            {canContinue && (
              <button type="button" class="primary" ref={continueRef} onClick={() => boot.proceed()}>
                {t("boot.continue")}
              </button>
            )}
            <button type="button" class={canContinue ? undefined : "primary"} ref={retryRef} onClick={() => boot.retry()}>
              {t("boot.retry")}
            </button>
            {folder.dir && (
              <button type="button" onClick={folder.open}>
                {t("boot.openFolder")}
              </button>
            )}
          </div>
        )}
        {error && folder.openError && <p class="boot-open-error warning">{folder.openError}</p>}
        {error && <ManualFiles models={models} progress={progress} />}
      </section>
    </main>
  );
}
