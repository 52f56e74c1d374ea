// The row of model-pack chips the frame shows after start-up.
import { useBoot, useStore, useT } from "../hooks";
import { packLabel } from "./BootScreen";

// Reasons of a text draft that mean the language model could not run at all.
const SERVER_PROBLEMS = ["error.llm.model_missing", "error.llm.server_missing", "error.llm.projector_missing", "error.llm.server_failed"];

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
    <section class="chips" aria-label={t("models.title")}>
      <span class="chips-title">{t("models.title")}</span>
      {models.map((pack) => {
        const ev = progress.get(pack.id);
        const live = pack.state !== "ready" && ev?.state === "downloading";
        const n = ev && ev.total > 0 ? Math.floor((ev.done / ev.total) * 100 + 0.5) : 0;
        const m = ev ? Math.floor(ev.bytes_per_sec / 1024 / 1024 + 0.5) : 0;
        const problem = pack.state === "ready" && pack.purpose === "llm" ? (pack.problem ?? seen?.message_key ?? null) : null;
        // The reason in words; its raw text is behind the generation banner's Details.
        const why = problem ? t.dyn(problem) : "";
        const name = t.has(`models.pack.${pack.id}`) ? t.dyn(`models.pack.${pack.id}`) : packLabel(t, pack.id);
        return (
          <span key={pack.id} class={`chip chip-${problem ? "problem" : pack.state}`} data-pack={pack.id}
                title={[packLabel(t, pack.id), why].filter(Boolean).join(" — ")}>
            <span class="chip-id">{name}</span>{" "}
            <span class="chip-state">{problem ? t("models.state.cannotRun") : t.dyn(`models.state.${pack.state}`)}</span>
            {live && ev && (
              <>
                <progress value={ev.done} max={Math.max(1, ev.total)} />
                <span class="chip-rate">{n}% · {m} MB/s</span>
              </>
            )}
          </span>
        );
      })}
    </section>
  );
}
