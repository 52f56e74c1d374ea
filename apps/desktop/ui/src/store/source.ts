// Source-view actions of the store: the script and storyboard drafts, their validation while
// typing, the two saves and the answer to a source conflict.
import { normalizeError, type ErrorRecord } from "../errors";
import type { IrSnapshot, Notice, Problem, RepairView } from "../types";
import { hasSourceDraft, type Context, type State } from "./context";
import { structuralChange } from "./structure";

export const VALIDATE_DELAY_MS = 400;

export interface ValidateResult {
  errors: Problem[];
  warnings: Problem[];
  repairs: RepairView[];
}

export interface PasteResult {
  applied: boolean;
  repairs: RepairView[];
  changed_slides: number[];
  errors: Problem[];
  warnings: Problem[];
  ir: IrSnapshot;
}

export interface UpdateStoryboardResult {
  applied: boolean;
  new_hash: string | null;
  repairs: RepairView[];
  warnings: Notice[];
  errors: Problem[];
  ir: IrSnapshot;
}

export interface SourceActions {
  setMdDraft(text: string): void;
  setYamlDraft(text: string): void;
  revertSource(): void;
  validateSource(): Promise<void>;
  // True when saved or nothing to save.
  saveMarkdown(): Promise<boolean>;
  saveYaml(): Promise<boolean>;
  resolveSourceConflict(choice: "reload" | "overwrite"): Promise<void>;
  // Whether the script or storyboard draft rests on an older text than the snapshot's.
  mdStale(): boolean;
  yamlStale(): boolean;
}

// A draft is stale when it rests on another text than the snapshot's current one.
export function mdStale(state: Pick<State, "mdDraft" | "mdBase" | "snapshot">): boolean {
  return state.mdDraft !== null && state.mdBase !== (state.snapshot?.story_md ?? "");
}

export function yamlStale(state: Pick<State, "yamlDraft" | "yamlBase" | "snapshot">): boolean {
  return state.yamlDraft !== null && state.yamlBase !== (state.snapshot?.storyboard_yaml ?? "");
}

export function sourceActions(ctx: Context): SourceActions {
  const { api, set, get } = ctx;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const schedule = () => {
    stopTimer();
    if (!hasSourceDraft(get())) return;
    timer = setTimeout(() => {
      timer = null;
      if (hasSourceDraft(get())) void validateSource();
    }, VALIDATE_DELAY_MS);
  };

  // The error a refused source save put in the error banner, while it is shown: the banner, a
  // refused save's report and the problems pane then tell the same latest check.
  let shown: ErrorRecord | null = null;
  const refusedReport = () => {
    const r = get().report;
    return r && !r.applied && r.kind !== "motion" ? r : null;
  };
  const keepShown = () => {
    const error = get().error;
    shown = error && error.code !== "E702" ? error : null;
  };
  // After a check (or a revert, with no problems): what the banners still say of the old one.
  const retell = (errors: readonly Problem[], problems: readonly Problem[]) => {
    const patch: Partial<State> = {};
    if (shown && get().error === shown) {
      // The detail held the old problems' lines: the list now tells the check's findings, as
      // the pane does.
      shown = errors.length ? { ...shown, detail: "", diagnostics: problems.map((p) => ({ ...p })) } : null;
      patch.error = shown;
    } else {
      shown = null;
    }
    const report = refusedReport();
    if (report) patch.report = errors.length ? { ...report, problems: [...problems] } : null;
    set(patch);
  };

  // A refusal is the latest word: an earlier save's "saved" report goes.
  const clearSaved = () => {
    if (get().report?.applied) set({ report: null });
  };

  const staleNotices = (snapshot: IrSnapshot | undefined) => (snapshot?.notices ?? []).filter((n) => ctx.transient(n));

  const setDraft = (text: string, which: "md" | "yaml") => {
    const state = get();
    const draft = which === "md" ? state.mdDraft : state.yamlDraft;
    const held = which === "md" ? state.mdBase : state.yamlBase;
    const current = which === "md" ? state.snapshot?.story_md : state.snapshot?.storyboard_yaml;
    const base = draft !== null ? (held ?? "") : (current ?? "");
    const cleared = text === base;
    if (which === "md") set({ mdDraft: cleared ? null : text, mdBase: cleared ? null : base });
    else set({ yamlDraft: cleared ? null : text, yamlBase: cleared ? null : base });
    schedule();
  };

  const revertSource = () => {
    stopTimer();
    ctx.clearSource();
    retell([], []);
  };

  // `refused`: the check that follows a refused save; when it fails or finds no error, what the
  // refusal said stays.
  const validateSource = async (refused = false) => {
    stopTimer();
    const { mdDraft, yamlDraft, projectId } = get();
    const args: Record<string, unknown> = { project_id: projectId };
    if (mdDraft !== null) args.story_md = mdDraft;
    if (yamlDraft !== null) args.storyboard_yaml = yamlDraft;
    let answer: ValidateResult;
    try {
      answer = (await api.ir_validate(args)) as unknown as ValidateResult;
    } catch (e) {
      if (!refused && get().projectId === projectId) ctx.fail(e);
      return;
    }
    const now = get();
    // An answer for texts that have changed since is dropped; the next run follows.
    if (now.projectId !== projectId || now.mdDraft !== mdDraft || now.yamlDraft !== yamlDraft) return;
    if (refused && !answer.errors?.length) return;
    const problems = [...(answer.errors ?? []), ...(answer.warnings ?? [])];
    set({ sourceProblems: problems, sourceRepairs: answer.repairs ?? [] });
    retell(answer.errors ?? [], problems);
  };

  const saveMarkdown = async (): Promise<boolean> => {
    const state = get();
    const draft = state.mdDraft;
    if (draft === null || !state.snapshot) return true;
    if (mdStale(state)) {
      set({ conflict: { kind: "source" } });
      return false;
    }
    stopTimer();
    const change = structuralChange(state.snapshot.story_md, draft);
    if (change.structural) {
      const answer = (await ctx.run(() =>
        api.ir_paste_story({ project_id: ctx.pid.project_id, text: draft, mode: "replace" }),
      )) as unknown as PasteResult | undefined;
      if (!answer) {
        keepShown();
        clearSaved();
        return false;
      }
      retell([], []);
      ctx.adopt(answer.ir);
      const report = {
        kind: "story" as const,
        applied: answer.applied,
        repairs: answer.repairs ?? [],
        changed_slides: answer.changed_slides ?? [],
        notices: staleNotices(answer.ir),
        problems: [...(answer.errors ?? []), ...(answer.warnings ?? [])],
      };
      // Refused: the report and the problems pane list the same findings of the one check.
      if (answer.applied) set({ report, mdDraft: null, mdBase: null, sourceProblems: [] });
      else set({ report, sourceProblems: report.problems });
      return answer.applied;
    }
    const saved: number[] = [];
    const notices: Notice[] = [];
    for (const section of change.changed) {
      const view = get().snapshot?.slides.find((v) => v.slide === section.slide);
      let failure: ErrorRecord | null = null;
      const answer = await ctx.run(async () => {
        try {
          return (await api.ir_update_story({
            project_id: ctx.pid.project_id, slide: section.slide, text: section.body, base_hash: view?.section_hash ?? null,
          })) as unknown as { ir: IrSnapshot };
        } catch (e) {
          failure = normalizeError(e);
          throw failure;
        }
      });
      if (!answer) {
        keepShown();
        const error = failure as ErrorRecord | null;
        const patch: Partial<State> = {
          sourceProblems: (error?.diagnostics ?? []) as unknown as Problem[],
          mdBase: get().snapshot?.story_md ?? "",
        };
        // A refusal is the latest word: an earlier save's "saved" goes.
        if (get().report?.applied) patch.report = null;
        if (error?.code === "E702") patch.conflict = { kind: "source" };
        set(patch);
        // A refusal for what the text says: the banner and the pane tell the one check of the
        // whole draft, which names every finding (the refused section's own included).
        if (error && error.code !== "E702" && error.diagnostics?.length) await validateSource(true);
        return false;
      }
      ctx.adopt(answer.ir);
      saved.push(section.slide);
      for (const n of staleNotices(answer.ir)) {
        if (!notices.some((m) => m.slide === n.slide && m.message_key === n.message_key && m.detail === n.detail)) notices.push(n);
      }
    }
    retell([], []);
    set({
      mdDraft: null,
      mdBase: null,
      sourceProblems: get().snapshot?.diagnostics ?? [],
      report: ctx.storyReport(saved, notices),
    });
    return true;
  };

  const saveYaml = async (): Promise<boolean> => {
    const state = get();
    const draft = state.yamlDraft;
    if (draft === null) return true;
    if (yamlStale(state)) {
      set({ conflict: { kind: "source" } });
      return false;
    }
    stopTimer();
    const answer = (await ctx.run(() =>
      api.ir_update_storyboard({ project_id: ctx.pid.project_id, patch: { op: "replace_yaml", yaml: draft } }),
    )) as unknown as UpdateStoryboardResult | undefined;
    if (!answer) {
      keepShown();
      clearSaved();
      // The pane lists what the refusal listed.
      if (shown?.diagnostics?.length) set({ sourceProblems: shown.diagnostics as unknown as Problem[] });
      return false;
    }
    retell([], []);
    ctx.adopt(answer.ir);
    const report = {
      kind: "yaml" as const,
      applied: answer.applied,
      repairs: answer.repairs ?? [],
      changed_slides: [],
      notices: answer.warnings ?? [],
      problems: answer.errors ?? [],
    };
    if (answer.applied) set({ report, yamlDraft: null, yamlBase: null, sourceProblems: [], sourceRepairs: [] });
    else set({ report, sourceProblems: answer.errors ?? [] });
    return answer.applied;
  };

  const resolveSourceConflict = async (choice: "reload" | "overwrite") => {
    if (get().conflict?.kind !== "source") return;
    set({ conflict: null });
    const fresh = await ctx.run(() => api.ir_get(ctx.pid));
    if (!fresh) return;
    ctx.adopt(fresh);
    if (choice === "reload") {
      revertSource();
      return;
    }
    const state = get();
    set({
      mdBase: state.mdDraft !== null ? fresh.story_md : null,
      yamlBase: state.yamlDraft !== null ? fresh.storyboard_yaml : null,
    });
  };

  return {
    setMdDraft: (text) => setDraft(text, "md"),
    setYamlDraft: (text) => setDraft(text, "yaml"),
    revertSource,
    validateSource: () => validateSource(),
    saveMarkdown,
    saveYaml,
    resolveSourceConflict,
    mdStale: () => mdStale(get()),
    yamlStale: () => yamlStale(get()),
  };
}
