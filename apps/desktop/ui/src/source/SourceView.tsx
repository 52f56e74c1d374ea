// The source view: toolbar with saves and status tags, the story.md and storyboard.yaml
// editors side by side, and the problems pane whose links reveal a line.
import { useMemo, useRef } from "preact/hooks";
import { ProblemList, RepairNote, type ProblemLike } from "../frame/ProblemList";
import { useStore, useT } from "../hooks";
import { structuralChange } from "../store/structure";
import { CodeEditor, type EditorHandle } from "./CodeEditor";
import { editorMarkers, shownProblems } from "./markers";
import "./source.css";

export function SourceView() {
  const store = useStore();
  const t = useT();
  const s = store.s;
  const snapshot = s.snapshot.value;
  const mdDraft = s.mdDraft.value;
  const yamlDraft = s.yamlDraft.value;
  const busy = s.busy.value;
  const sourceProblems = s.sourceProblems.value;
  const repairs = s.sourceRepairs.value;
  // Read so that the stale tag follows the bases.
  s.mdBase.value;
  s.yamlBase.value;
  const md = useRef<EditorHandle | null>(null);
  const yml = useRef<EditorHandle | null>(null);

  const problems = shownProblems({ mdDraft, yamlDraft, sourceProblems, snapshot });
  const mdMarkers = useMemo(() => editorMarkers(problems, repairs, "story", t), [problems, repairs, t]);
  const yamlMarkers = useMemo(() => editorMarkers(problems, repairs, "storyboard", t), [problems, repairs, t]);

  const drafted = mdDraft !== null || yamlDraft !== null;
  const change = mdDraft !== null && snapshot ? structuralChange(snapshot.story_md, mdDraft) : null;
  const stale = store.mdStale() || store.yamlStale();

  const jump = (p: ProblemLike) => {
    const target = p.source === "storyboard" ? yml.current : md.current;
    target?.reveal(typeof p.line === "number" ? p.line : 1);
  };

  return (
    <section class="source-view">
      <div class="source-toolbar" role="toolbar" aria-label={t("view.source")}>
        <button type="button" disabled={busy} onClick={() => void store.validateSource()}>
          {t("action.validate")}
        </button>
        <button type="button" class="primary" disabled={busy || mdDraft === null} onClick={() => void store.saveMarkdown()}>
          {t("action.saveMd")}
        </button>
        <button type="button" class="primary" disabled={busy || yamlDraft === null} onClick={() => void store.saveYaml()}>
          {t("action.saveYaml")}
        </button>
        <button type="button" disabled={busy || !drafted} onClick={() => store.revertSource()}>
          {t("action.revert")}
        </button>
        <span class="source-tags">
          {drafted && <span class="tag">{t("status.unsaved")}</span>}
          {change?.structural && <span class="tag tone-warning">{t("source.structural")}</span>}
          {change && !change.structural && change.changed.length > 0 && (
            <span class="tag">{t.plural("source.changedSlides", change.changed.length, { slides: change.changed.map((c) => c.slide).join(", ") })}</span>
          )}
          {stale && <span class="tag tone-warning">{t("source.staleDraft")}</span>}
        </span>
      </div>
      <div class="source-panes">
        <div class="source-pane">
          <h2>story.md</h2>
          <CodeEditor
            label="story.md"
            kind="script"
            text={mdDraft ?? snapshot?.story_md ?? ""}
            markers={mdMarkers}
            onChange={(text) => store.setMdDraft(text)}
            handle={(h) => (md.current = h)}
          />
        </div>
        <div class="source-pane">
          <h2>storyboard.yaml</h2>
          <CodeEditor
            label="storyboard.yaml"
            kind="yaml"
            text={yamlDraft ?? snapshot?.storyboard_yaml ?? ""}
            markers={yamlMarkers}
            onChange={(text) => store.setYamlDraft(text)}
            handle={(h) => (yml.current = h)}
          />
        </div>
      </div>
      <section class="source-problems" aria-label={t("source.problems")}>
        <h2>{t("source.problems")}</h2>
        {problems.length ? <ProblemList problems={problems} onJump={jump} /> : <p class="muted">{t("source.noProblems")}</p>}
        {repairs.length > 0 && (
          <details class="source-repairs">
            <summary>{t("report.wouldRepair", { count: repairs.length })}</summary>
            <ul>
              {repairs.map((r, i) => (
                <li key={i}>
                  {typeof r.line === "number" && (
                    <button type="button" class="link" onClick={() => yml.current?.reveal(r.line as number)}>
                      {t("problem.line", { line: r.line })}
                    </button>
                  )}{" "}
                  {r.path && <code>{r.path}</code>} <RepairNote note={r} />
                </li>
              ))}
            </ul>
          </details>
        )}
      </section>
    </section>
  );
}
