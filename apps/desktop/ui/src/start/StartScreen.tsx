// The start screen: create a project from a deck, open one, reopen a recent one, or the demo.
import { useEffect, useState } from "preact/hooks";
import { useStore, useT } from "../hooks";
import type { MessageKey } from "../i18n";
import { folderOf, readRecent } from "./recent";
import { PathField } from "./PathField";
import { markText, recentMarks, useRecentWork } from "./work";

export const TEMPLATES = ["corporate_clean_v1", "data_focus_v1", "education_warm_v1"] as const;

export interface NewForm {
  deck: string;
  output: string;
  edited: boolean;
  sandboxed: boolean;
}

// The form after the deck path changed: the output follows the deck's folder unless typed or sandboxed.
export function withDeck(form: NewForm, deck: string): NewForm {
  if (form.edited || form.sandboxed) return { ...form, deck };
  return { ...form, deck, output: folderOf(deck) };
}

export function canCreate(form: NewForm, template: string, busy: boolean, preparing: string | null): boolean {
  return !!form.deck.trim() && !!form.output.trim() && !!template && !busy && !preparing;
}

export function StartScreen({ onToast, onDemo }: { onToast: (text: string) => void; onDemo: () => void }) {
  const t = useT();
  const store = useStore();
  const busy = store.s.busy.value;
  const preparing = store.s.preparing.value;
  const [form, setForm] = useState<NewForm>({ deck: "", output: "", edited: false, sandboxed: false });
  const [template, setTemplate] = useState<string>("data_focus_v1");
  const [openPath, setOpenPath] = useState("");
  const [running, setRunning] = useState<"create" | "open" | null>(null);
  const [recent] = useState(() => readRecent(store.storage));
  const [recentPaths] = useState(() => recent.map((e) => e.path));
  const recentWork = useRecentWork(store, recentPaths);
  const idle = !busy && !preparing;
  // The fields stay open to typing through a short command of the page (its first load among
  // them): only this screen's own run and a long step close them, so no key typed is lost.
  const editable = running === null && !preparing;

  useEffect(() => {
    store.api.ui_environment({}).then(
      (env) =>
        setForm((f) => ({
          ...f,
          sandboxed: !!env.sandboxed,
          output: f.output ? f.output : env.default_output_dir ?? "",
        })),
      () => {},
    );
  }, []);

  const busyText = (which: "create" | "open", key: MessageKey) =>
    running === which && preparing ? (
      <>
        <span class="spinner" aria-hidden="true" /> {t.dyn(preparing)}
      </>
    ) : (
      t(key)
    );

  const create = async () => {
    setRunning("create");
    const ok = await store.createProject(form.deck.trim(), form.output.trim(), template);
    if (!ok) onToast(t("status.failed"));
    setRunning(null);
  };
  const open = async (path: string) => {
    if (!path.trim()) return;
    setRunning("open");
    const ok = await store.openProject(path.trim());
    if (!ok) onToast(t("status.failed"));
    setRunning(null);
  };

  return (
    <div class="start">
      <section class="start-intro">
        <h1>{t("start.title")}</h1>
        <p>{t("start.intro")}</p>
        <p class="muted">{t("start.pathHint")}</p>
      </section>
      <div class="start-cards">
        <section class="card" aria-labelledby="start-new">
          <h2 id="start-new">{t("start.newTitle")}</h2>
          <PathField label={t("project.pptxPath")} value={form.deck} placeholder="/path/to/deck.pptx" kind="pptx"
                     disabled={!editable} onChange={(v) => setForm((f) => withDeck(f, v))} />
          <PathField label={t("project.outputDir")} value={form.output} placeholder="/path/to/projects" kind="directory"
                     disabled={!editable} onChange={(v) => setForm((f) => ({ ...f, output: v, edited: true }))} />
          {form.sandboxed && <p class="hint">{t("start.sandboxHint")}</p>}
          <fieldset class="templates" disabled={!editable}>
            <legend>{t("project.template")}</legend>
            {TEMPLATES.map((id) => (
              <label key={id} class="template">
                <input type="radio" name="template" value={id} checked={template === id} onChange={() => setTemplate(id)} />
                <span>
                  <strong>{t.dyn(`template.${id}`)}</strong>
                  <small>{t.dyn(`template.${id}.desc`)}</small>
                </span>
              </label>
            ))}
          </fieldset>
          <button type="button" class="primary" disabled={!canCreate(form, template, busy, preparing)} onClick={create}>
            {busyText("create", "project.create")}
          </button>
        </section>
        <section class="card" aria-labelledby="start-open">
          <h2 id="start-open">{t("start.openTitle")}</h2>
          <PathField label={t("project.projectPath")} value={openPath} placeholder="/path/to/deck.tavpro" kind="project"
                     disabled={!editable} onChange={setOpenPath} onEnter={() => idle && void open(openPath)} />
          <button type="button" disabled={!idle || !openPath.trim()} onClick={() => open(openPath)}>
            {busyText("open", "project.open")}
          </button>
          {recent.length > 0 && (
            <>
              <h3>{t("start.recent")}</h3>
              <ul class="recent">
                {recent.map((e) => (
                  <li key={e.path}>
                    <button type="button" class="link" disabled={!idle} title={e.path} onClick={() => open(e.path)}>
                      <span>{e.name}</span>
                      <small>{e.path}</small>
                    </button>
                    {recentMarks(recentWork.get(e.path)).map((m) => (
                      <span key={m.kind} class={`tag recent-work ${m.kind}`}>
                        {markText(t, m)}
                      </span>
                    ))}
                  </li>
                ))}
              </ul>
            </>
          )}
        </section>
      </div>
      <button type="button" class="link" onClick={onDemo}>
        {t("start.demo")}
      </button>
    </div>
  );
}
