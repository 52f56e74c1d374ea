// The row of model-pack chips the frame shows after start-up.
import { useBoot, useT } from "../hooks";

export function PackChips() {
  const t = useT();
  const boot = useBoot();
  const models = boot.models.value;
  const progress = boot.progress.value;
  if (models.length === 0) return null;
  return (
    <section class="chips" aria-label={t("models.title")}>
      <span class="chips-title">{t("models.title")}</span>
      {models.map((pack) => {
        const ev = progress.get(pack.id);
        const live = pack.state !== "ready" && ev?.state === "downloading";
        const n = ev && ev.total > 0 ? Math.floor((ev.done / ev.total) * 100 + 0.5) : 0;
        const m = ev ? Math.floor(ev.bytes_per_sec / 1024 / 1024 + 0.5) : 0;
        return (
          <span key={pack.id} class={`chip chip-${pack.state}`}>
            <span class="chip-id">{pack.id}</span> <span class="chip-state">{t.dyn(`models.state.${pack.state}`)}</span>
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
