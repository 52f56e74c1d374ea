// The row of model-pack chips the frame shows after start-up, with what is told once beside
// them: a download that failed while no control of its pack was on screen, and what downloads
// moved aside.
import { useBoot, useStore, useT } from "../hooks";
import { PackFailure } from "./PackFailure";
import { SetAsideNote } from "./PackHelp";
import { eventFailure, failureCause, packLabel, packName } from "./words";
import "./packs.css";

// Reasons of a text draft that mean the language model could not run at all.
const SERVER_PROBLEMS = ["error.llm.model_missing", "error.llm.server_missing", "error.llm.projector_missing", "error.llm.server_failed"];

function PackNotices() {
  const t = useT();
  const boot = useBoot();
  const progress = boot.progress.value;
  return (
    <>
      {boot.notices.value.map((n) => {
        const name = packName(t, n.id);
        const failure = { code: n.error.code, detail: n.error.detail ?? "", pack: n.id };
        const cause = failureCause(t, failure, progress.get(n.id));
        return (
          <section key={n.id} class="pack-notice warning" role="alert" data-pack={n.id}>
            <PackFailure name={name} code={n.error.code} messageKey={n.error.message_key} detail={n.error.detail} cause={cause} />
            <button type="button" onClick={() => boot.dismissNotice(n.id)}>
              {t("action.close")}
            </button>
          </section>
        );
      })}
    </>
  );
}

export function PackChips() {
  const t = useT();
  const boot = useBoot();
  const store = useStore();
  const models = boot.models.value;
  const progress = boot.progress.value;
  // The last generation learnt that the server did not start, when the status could not tell.
  const seen = store.s.generation.value.textDrafts.find((d) => SERVER_PROBLEMS.includes(d.message_key));
  if (models.length === 0) return null;
  return (
    <>
      <section class="chips" aria-label={t("models.title")}>
        <span class="chips-title">{t("models.title")}</span>
        {models.map((pack) => {
          const ev = progress.get(pack.id);
          const live = pack.state !== "ready" && ev?.state === "downloading";
          const n = ev && ev.total > 0 ? Math.floor((ev.done / ev.total) * 100 + 0.5) : 0;
          const m = ev ? Math.floor(ev.bytes_per_sec / 1024 / 1024 + 0.5) : 0;
          const problem = pack.state === "ready" && pack.purpose === "llm" ? (pack.problem ?? seen?.message_key ?? null) : null;
          // A pack not in place whose last download failed says so, and why in its tooltip.
          const failed = pack.state !== "ready" ? eventFailure(ev) : null;
          const why = problem ? t.dyn(problem) : failed ? t.dyn(failed.message_key) : "";
          const kind = problem ? "problem" : failed ? "failed" : pack.state;
          const state = problem ? t("models.state.cannotRun") : failed ? t("models.state.failed") : t.dyn(`models.state.${pack.state}`);
          return (
            <span key={pack.id} class={`chip chip-${kind}`} data-pack={pack.id}
                  title={[packLabel(t, pack.id), why].filter(Boolean).join(" — ")}>
              <span class="chip-id">{packName(t, pack.id)}</span>{" "}
              <span class="chip-state">{state}</span>
              {live && ev && (
                <>
                  <progress value={ev.done} max={Math.max(1, ev.total)} aria-label={packName(t, pack.id)} />
                  <span class="chip-rate">{n}% · {m} MiB/s</span>
                </>
              )}
            </span>
          );
        })}
      </section>
      <PackNotices />
      <SetAsideNote entries={boot.setAside.value} models={models} onClose={() => boot.dismissSetAside()} />
    </>
  );
}
