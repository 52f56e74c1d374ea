// Placing a pack's files by hand, and what a download moved aside: shared by the first-run
// screen, the pack chips and the controls where a missing pack stops something.
import { useT } from "../hooks";
import type { ModelStatusView, SetAsideView } from "../types";
import { byteText } from "./format";
import { filesAtFault, packLabel, sentences } from "./words";
import "./packs.css";

// One pack's files to bring by hand, the ones at fault only: name, size, state, where to get
// them, and the folder they go in.
export function ManualPack({ pack, optional = false, heading = true }: { pack: ModelStatusView; optional?: boolean; heading?: boolean }) {
  const t = useT();
  const files = filesAtFault(pack);
  if (!files.length) return null;
  return (
    <div class="boot-manual-pack" data-pack={pack.id}>
      {heading && (
        <h3>
          {packLabel(t, pack.id)}
          {optional && <span class="boot-optional"> · {t("boot.optional")}</span>}
        </h3>
      )}
      {pack.dir && (
        <p class="boot-manual-dir">
          {t("boot.manualPut")} <code>{pack.dir}</code>
        </p>
      )}
      <ul>
        {files.map((f) => (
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
  );
}

// What downloads found in a pack folder that was not the pack's own: each kept, under the
// name it has now, in its pack's folder.
export function SetAsideNote({ entries, models, onClose }: { entries: readonly SetAsideView[]; models: readonly ModelStatusView[]; onClose?: () => void }) {
  const t = useT();
  if (!entries.length) return null;
  return (
    <section class="set-aside" role="status" aria-labelledby="set-aside-title">
      <h2 id="set-aside-title">{t("pack.setAside.title")}</h2>
      <ul>
        {entries.map((e) => {
          const dir = models.find((m) => m.id === e.pack)?.dir ?? "";
          const said = t(e.folder ? "pack.setAside.folder" : "pack.setAside.file", { name: e.name, aside: e.aside });
          return (
            <li key={`${e.pack}/${e.aside}`} data-aside={e.aside}>
              {dir ? sentences([said, t("pack.setAside.in")]) : said}
              {dir && (
                <>
                  {" "}
                  <code>{dir}</code>
                </>
              )}
            </li>
          );
        })}
      </ul>
      <p class="muted">{t("pack.setAside.hint")}</p>
      {onClose && (
        <button type="button" onClick={onClose}>
          {t("action.close")}
        </button>
      )}
    </section>
  );
}
