// The project bar's export button: the default output file, the existence check, the overwrite
// dialog with "Save as…" (a system dialog, or a file name in the same folder without one), and
// the cancel button while an export runs.
import { useEffect, useRef, useState } from "preact/hooks";
import { normalizeError } from "../errors";
import { useModalFocus } from "../frame/modal";
import { EXPORT_ACTION_ID, EXPORT_DOCK_ID, focusTarget } from "../frame/SkipLinks";
import { useStore, useT } from "../hooks";
import type { MessageKey } from "../i18n";
import { defaultOutputPath, exportButtonState, failedToast, fileName, folderOf, namedOutputPath } from "./rules";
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
    // Started from the keyboard and still there: the focus goes on to the result's first button.
    if ((outcome === "ok" || outcome === "written") && document.activeElement?.id === EXPORT_ACTION_ID) {
      requestAnimationFrame(() => {
        if (document.activeElement?.id === EXPORT_ACTION_ID) focusTarget(EXPORT_DOCK_ID)?.focus();
      });
    }
    if (outcome === "cancelled") onToast(t("export.cancelled"));
    else if (outcome === "written") onToast(t("export.writtenAfterCancel"));
    else if (outcome === "failed") onToast(failedToast(t, store.get().exportFailure, store.get().projectId));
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

  // The chosen file; in a shell without file dialogs a name in the default file's folder.
  const saveAs = async (): Promise<"asked" | "name"> => {
    const info = store.get().projectInfo;
    if (!info || conflict === null) return "asked";
    const env = await store.api.ui_environment({}).catch(() => null);
    if (env && env.file_dialogs === false) return "name";
    let chosen: string | null;
    try {
      chosen = await store.api.ui_pick_path({
        kind: "mp4", title: t("project.outputMp4"), start: defaultOutputPath(info.project_path, info.name),
      });
    } catch (e) {
      setConflict(null);
      onToast(t.dyn(normalizeError(e).message_key));
      return "asked";
    }
    if (!chosen) {
      setConflict(null);
      return "asked";
    }
    await exportTo(chosen);
    return "asked";
  };

  // A typed name: refused when it is not a plain file name or names a file that exists too.
  const saveNamed = async (name: string): Promise<MessageKey | null> => {
    if (conflict === null) return null;
    const path = namedOutputPath(conflict, name);
    if (path === null) return "export.nameInvalid";
    try {
      if (await store.api.ui_file_exists({ path })) return "export.nameExists";
    } catch (e) {
      onToast(t.dyn(normalizeError(e).message_key));
      return null;
    }
    await exportTo(path);
    return null;
  };

  return (
    <>
      {button.cancels ? (
        <button type="button" id={EXPORT_ACTION_ID} class="export-button" onClick={() => void store.cancelExport()}>
          <span class="spinner" aria-hidden="true" /> {t("action.cancel")}
        </button>
      ) : (
        <button type="button" id={EXPORT_ACTION_ID} class="primary export-button" disabled={!button.enabled} onClick={() => void start()}>
          {t("project.exportMp4")}
        </button>
      )}
      {conflict !== null && (
        <OverwriteDialog path={conflict} onCancel={() => setConflict(null)} onSaveAs={saveAs} onSaveNamed={saveNamed}
                         onOverwrite={() => void exportTo(conflict)} />
      )}
    </>
  );
}

interface OverwriteProps {
  path: string;
  onCancel: () => void;
  onSaveAs: () => Promise<"asked" | "name">;
  onSaveNamed: (name: string) => Promise<MessageKey | null>;
  onOverwrite: () => void;
}

function OverwriteDialog(props: OverwriteProps) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  // null until "Save as…" finds no file dialog; then the name typed in the default's folder.
  const [name, setName] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<MessageKey | null>(null);
  const [working, setWorking] = useState(false);
  useModalFocus(box, () => document.querySelector<HTMLElement>(".export-button"));
  // The safe choice has the focus: Enter never replaces a video.
  useEffect(() => {
    (cancel.current ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") props.onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEffect(() => {
    if (name !== null) nameField.current?.select();
  }, [name !== null]);

  const saveAs = async () => {
    setWorking(true);
    const how = await props.onSaveAs();
    setWorking(false);
    if (how === "name") setName(fileName(props.path));
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    if (name === null || working) return;
    setWorking(true);
    const refused = await props.onSaveNamed(name);
    setWorking(false);
    setRefusal(refused);
    if (refused) nameField.current?.focus();
  };

  return (
    <div class="modal-overlay" onClick={(e) => e.target === e.currentTarget && props.onCancel()}>
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="export-conflict-title" tabIndex={-1} ref={box}>
        <h2 id="export-conflict-title">{t("export.conflictTitle")}</h2>
        <p>{t("export.conflictBody", { path: props.path })}</p>
        {name !== null && (
          <form class="save-name" onSubmit={(e) => void submit(e)}>
            <label for="export-file-name">{t("export.fileName")}</label>
            <input id="export-file-name" ref={nameField} type="text" spellcheck={false} value={name}
                   aria-invalid={refusal ? "true" : undefined} aria-describedby="export-file-folder"
                   onInput={(e) => {
                     setName((e.currentTarget as HTMLInputElement).value);
                     setRefusal(null);
                   }} />
            <p id="export-file-folder" class="muted">{t("export.inFolder", { folder: folderOf(props.path) })}</p>
            {refusal && <p class="warning" role="alert">{t(refusal)}</p>}
          </form>
        )}
        <div class="modal-buttons">
          <button type="button" class={name === null ? "primary" : ""} ref={cancel} onClick={props.onCancel}>
            {t("action.cancel")}
          </button>
          {name === null ? (
            <button type="button" disabled={working} onClick={() => void saveAs()}>
              {t("export.saveAs")}
            </button>
          ) : (
            <button type="button" class="primary" disabled={working || !name.trim()} onClick={(e) => void submit(e)}>
              {t("export.saveNamed")}
            </button>
          )}
          <button type="button" onClick={props.onOverwrite}>
            {t("export.overwrite")}
          </button>
        </div>
      </div>
    </div>
  );
}
