// The project bar's export button: the default output file, the existence check, the overwrite
// dialog with "Save as…", and the cancel button while an export runs.
import { useEffect, useRef, useState } from "preact/hooks";
import { normalizeError } from "../errors";
import { useStore, useT } from "../hooks";
import { defaultOutputPath, exportButtonState } from "./rules";
import "./export.css";

export function ExportButton({ onToast }: { onToast: (text: string) => void }) {
  const store = useStore();
  const t = useT();
  const s = store.s;
  const [conflict, setConflict] = useState<string | null>(null);
  const button = exportButtonState(
    {
      projectInfo: s.projectInfo.value, projectId: s.projectId.value, snapshot: s.snapshot.value,
      generation: s.generation.value, busy: s.busy.value, exporting: s.exporting.value,
    },
    store.demoProjectId,
  );

  const exportTo = async (path: string) => {
    setConflict(null);
    const outcome = await store.exportMp4(path);
    if (outcome === "cancelled") onToast(t("export.cancelled"));
    else if (outcome === "failed") onToast(t("status.failed"));
  };

  const start = async () => {
    const info = store.get().projectInfo;
    if (!info) return;
    const path = defaultOutputPath(info.project_path, info.name);
    let exists: boolean;
    try {
      exists = await store.api.ui_file_exists({ path });
    } catch (e) {
      onToast(t.dyn(normalizeError(e).message_key));
      return;
    }
    if (exists) setConflict(path);
    else await exportTo(path);
  };

  const saveAs = async () => {
    const info = store.get().projectInfo;
    if (!info || conflict === null) return;
    let chosen: string | null;
    try {
      chosen = await store.api.ui_pick_path({
        kind: "mp4", title: t("project.outputMp4"), start: defaultOutputPath(info.project_path, info.name),
      });
    } catch (e) {
      setConflict(null);
      onToast(t.dyn(normalizeError(e).message_key));
      return;
    }
    if (!chosen) {
      setConflict(null);
      return;
    }
    await exportTo(chosen);
  };

  return (
    <>
      {button.cancels ? (
        <button type="button" class="export-button" onClick={() => void store.cancelExport()}>
          <span class="spinner" aria-hidden="true" /> {t("action.cancel")}
        </button>
      ) : (
        <button type="button" class="primary export-button" disabled={!button.enabled} onClick={() => void start()}>
          {t("project.exportMp4")}
        </button>
      )}
      {conflict !== null && (
        <OverwriteDialog path={conflict} onCancel={() => setConflict(null)} onSaveAs={() => void saveAs()}
                         onOverwrite={() => void exportTo(conflict)} />
      )}
    </>
  );
}

function OverwriteDialog(props: { path: string; onCancel: () => void; onSaveAs: () => void; onOverwrite: () => void }) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  // The safe choice has the focus: Enter never replaces a video.
  useEffect(() => {
    (cancel.current ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") props.onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div class="modal-overlay" onClick={(e) => e.target === e.currentTarget && props.onCancel()}>
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="export-conflict-title" tabIndex={-1} ref={box}>
        <h2 id="export-conflict-title">{t("export.conflictTitle")}</h2>
        <p>{t("export.conflictBody", { path: props.path })}</p>
        <div class="modal-buttons">
          <button type="button" class="primary" ref={cancel} onClick={props.onCancel}>
            {t("action.cancel")}
          </button>
          <button type="button" onClick={props.onSaveAs}>
            {t("export.saveAs")}
          </button>
          <button type="button" onClick={props.onOverwrite}>
            {t("export.overwrite")}
          </button>
        </div>
      </div>
    </div>
  );
}
