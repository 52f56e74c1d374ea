// The first-run download screen: live figures of the active pack, overall progress, retry.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useBoot, useT } from "../hooks";
import type { Translator } from "../i18n";
import type { ModelProgress, ModelStatusView } from "../types";
import { byteText, percent, timeText } from "./format";
import { activePack, StallWatch } from "./state";

export function packLabel(t: Translator, id: string): string {
  return t.has(`boot.pack.${id}`) ? t.dyn(`boot.pack.${id}`) : id;
}

export function phaseLabel(t: Translator, phase: string): string {
  return t.has(`boot.phase.${phase}`) ? t.dyn(`boot.phase.${phase}`) : phase;
}

function packBytes(pack: ModelStatusView, event: ModelProgress | undefined): number {
  if (pack.state === "ready") return pack.bytes_total;
  return Math.min(event ? event.done : pack.bytes_present, pack.bytes_total);
}

function packPercent(pack: ModelStatusView, event: ModelProgress | undefined): number {
  if (pack.state === "ready" || event?.state === "ready") return 100;
  if (event && event.total > 0) return percent(event.done, event.total);
  return percent(packBytes(pack, event), pack.bytes_total);
}

export function BootScreen() {
  const t = useT();
  const boot = useBoot();
  const models = boot.models.value;
  const progress = boot.progress.value;
  const error = boot.error.value;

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

  const retryRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (error) retryRef.current?.focus();
  }, [error]);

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
        {error && <p class="boot-error" role="alert">{t.dyn(error)}</p>}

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

        <p class="boot-hint">{t("boot.hint")}</p>
        {error && (
          <button type="button" class="primary" ref={retryRef} onClick={() => boot.retry()}>
            {t("boot.retry")}
          </button>
        )}
      </section>
    </main>
  );
}
