// The job dialog of a language under translation: its state and progress, the failed slides,
// cancelling; once the job has ended, switching to the language.
import { useStore, useT } from "../hooks";
import { Dialog } from "./Dialog";
import { langName, remainingText, say } from "./text";

export function JobDialog({ lang, onClose }: { lang: string; onClose: () => void }) {
  const t = useT();
  const store = useStore();
  const snapshot = store.s.snapshot.value;
  const job = snapshot?.languages.find((l) => l.lang === lang)?.job ?? null;
  const name = langName(t, lang);

  if (!job) {
    return (
      <Dialog title={t("busy.doneTitle", { lang: name })} onClose={onClose} footer={
        <>
          <button type="button" onClick={onClose}>
            {t("action.close")}
          </button>
          <button type="button" class="primary" onClick={() => {
            onClose();
            void store.setLanguage(lang);
          }}>
            {t("action.switchTo", { lang: name })}
          </button>
        </>
      }>
        {null}
      </Dialog>
    );
  }

  const running = job.state === "running";
  const pct = running && job.total > 0 ? Math.floor((job.done / job.total) * 100 + 0.5) : 0;
  let status: string;
  if (job.state === "queued") status = t("busy.queued");
  else if (job.state === "loading") status = t("busy.loading");
  else status = t.plural("busy.progress", job.total, { done: job.done, total: job.total, time: say(t, remainingText(job.eta_s)) });
  return (
    <Dialog title={t("busy.title", { lang: name })} onClose={onClose} footer={
      <>
        <button type="button" class="danger" onClick={() => {
          onClose();
          void store.cancelTranslation(lang);
        }}>
          {t("action.cancelTranslation")}
        </button>
        <button type="button" onClick={onClose}>
          {t("action.ok")}
        </button>
      </>
    }>
      <p class="job-status">{status}</p>
      <progress value={pct} max={100} aria-label={status} />
      <p class="muted">{t("busy.locked", { lang: name })}</p>
      {job.failed.length > 0 && <p class="warning">{t.plural("busy.failed", job.failed.length, { slides: job.failed.join(", ") })}</p>}
    </Dialog>
  );
}
