// The compact row above the workspace: back, the project line, template, subtitles and export.
import { useState } from "preact/hooks";
import { ExportButton } from "../export/ExportButton";
import { Dialog } from "../langs/Dialog";
import { useStore, useT } from "../hooks";
import type { Translator } from "../i18n";
import { hasSourceDraft, type Generation } from "../store/context";
import type { ProjectView } from "../types";
import { TEMPLATES } from "../start/StartScreen";

export function projectLine(t: Translator, info: ProjectView | null, g: Generation): string {
  if (!info) return "";
  // No count before the deck's slides are known: "0/0" would say nothing.
  if (g.running) return `${info.name} · ${t.dyn(`generation.stage.${g.stage}`)}${g.total > 0 ? ` ${g.done.length}/${g.total}` : ""}`;
  return `${info.name} · ${info.state}`;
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
      <span class="project-line">{projectLine(t, info, g)}</span>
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
      <ExportButton onToast={onToast} />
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
