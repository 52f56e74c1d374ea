// The compact row above the workspace: back, the project line, template, subtitles and export.
import { useState } from "preact/hooks";
import { ExportButton } from "../export/ExportButton";
import { EXPORT_ACTION_ID } from "./SkipLinks";
import { Dialog } from "../langs/Dialog";
import { useStore, useT } from "../hooks";
import type { Translator } from "../i18n";
import { hasSourceDraft, type Generation } from "../store/context";
import type { ProjectView } from "../types";
import { TEMPLATES } from "../start/StartScreen";

export function projectLine(t: Translator, info: ProjectView | null, g: Generation, exporting = false): string {
  if (!info) return "";
  // No count before the deck's slides are known: "0/0" would say nothing.
  if (g.running) return `${info.name} · ${t.dyn(`generation.stage.${g.stage}`)}${g.total > 0 ? ` ${g.done.length}/${g.total}` : ""}`;
  if (exporting) return `${info.name} · ${t("project.exporting")}`;
  // A settled state in words; a step under way (shown by its banner while it runs) or an
  // unknown state shows nothing.
  const state = `project.state.${info.state}`;
  return t.has(state) ? `${info.name} · ${t.dyn(state)}` : info.name;
}

// The demo's export button says why it cannot be used: it keeps the focus and reads the reason,
// which shows beside it.
function DemoExport() {
  const t = useT();
  return (
    <span class="export-note">
      <button type="button" id={EXPORT_ACTION_ID} class="primary export-button" aria-disabled="true" aria-describedby="demo-export-reason">
        {t("project.exportMp4")}
      </button>
      <span id="demo-export-reason" class="hint">{t("demo.exportReason")}</span>
    </span>
  );
}

export function ProjectBar({ onBack, onToast }: { onBack: () => void; onToast: (text: string) => void }) {
  const t = useT();
  const store = useStore();
  const info = store.s.projectInfo.value;
  const busy = store.s.busy.value;
  const g = store.s.generation.value;
  // From the press on: the saves first and the close may wait for a running step of the project.
  const [leaving, setLeaving] = useState(false);
  const closing = leaving || (info !== null && store.s.closing.value === info.project_id);
  // A closed project drops its source drafts: the user saves or discards them first.
  const [asking, setAsking] = useState(false);
  const back = async () => {
    if (hasSourceDraft(store.get())) {
      setAsking(true);
      return;
    }
    await leave();
  };
  const saveAndLeave = async () => {
    setAsking(false);
    if (!(await store.saveMarkdown()) || !(await store.saveYaml())) return;
    await leave();
  };
  const discardAndLeave = async () => {
    setAsking(false);
    store.revertSource();
    await leave();
  };
  const leave = async () => {
    setLeaving(true);
    let project = false;
    try {
      // Narration typed in the last moments, or held back by a failed save, is saved first.
      if (!(await store.saveDrafts())) return;
      project = store.get().projectInfo !== null;
      if (project && !(await store.closeProject())) {
        onToast(t("status.failed"));
        return;
      }
    } finally {
      setLeaving(false);
    }
    // A closed project shows the start screen as soon as it is closed, while the close is still
    // loading the demo behind it; the demo chosen from there in the meantime stays.
    if (project) return;
    store.set({ preview: null, view: "cards", error: null });
    onBack();
  };
  return (
    <div class="project-bar">
      {/* Pressing it keeps the focus, so the narration field's blur save does not disable it mid-click. */}
      <button type="button" disabled={busy || closing} aria-busy={closing} onMouseDown={(e) => e.preventDefault()} onClick={back}>
        {closing ? (
          <>
            <span class="spinner" aria-hidden="true" /> {t("status.closing")}
          </>
        ) : (
          <>← {t("action.back")}</>
        )}
      </button>
      {/* The page's heading; the demo's name is the top bar's. */}
      {info ? <h1 class="project-line">{projectLine(t, info, g, store.s.exporting.value)}</h1> : <span class="project-line" />}
      <label>
        <span>{t("project.template")}</span>
        <select value={info?.template_default || "data_focus_v1"} disabled={!info || busy}
                onChange={(e) => void store.setTemplate((e.currentTarget as HTMLSelectElement).value)}>
          {TEMPLATES.map((id) => (
            <option key={id} value={id}>
              {t.dyn(`template.${id}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        <input type="checkbox" checked={info ? info.subtitles !== false : true} disabled={!info || busy}
               onChange={(e) => void store.setSubtitles((e.currentTarget as HTMLInputElement).checked)} />
        <span>{t("project.subtitles")}</span>
      </label>
      {info ? <ExportButton onToast={onToast} /> : <DemoExport />}
      {asking && (
        <Dialog
          title={t("leave.sourceTitle")}
          onClose={() => setAsking(false)}
          footer={
            <>
              <button type="button" class="primary" onClick={() => void saveAndLeave()}>
                {t("action.save")}
              </button>
              <button type="button" onClick={() => void discardAndLeave()}>
                {t("action.discard")}
              </button>
              <button type="button" onClick={() => setAsking(false)}>
                {t("action.cancel")}
              </button>
            </>
          }
        >
          <p>{t("leave.sourceBody")}</p>
        </Dialog>
      )}
    </div>
  );
}
