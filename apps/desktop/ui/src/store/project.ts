// Project actions of the store: load, activate, create, open, close, generate and follow
// the generation's progress events; a project that is activated joins the work the core has
// under way for it (a generation, an export), and what ended while no page watched is shown.
import { readContentRect } from "@page/timeline.js";
import { normalizeError, type ErrorRecord } from "../errors";
import { FONT_WARNING_KEYS, fontFinding } from "../i18n/findings";
import type { MessageKey } from "../i18n";
import { addRecent } from "../start/recent";
import type { ExportProgress, IrSnapshot, ProjectView, ProjectWorkView, TranslationEvent, WorkExport, WorkGeneration } from "../types";
import { IDLE_GENERATION, isLeftProject, type Context, type Generation, type GenerationWarning, type Stage, type State } from "./context";

export interface ProjectProgress {
  project_id: string;
  slide: number | null;
  total: number;
  stage: Stage;
  voicing: boolean;
  message_key: string | null;
  detail?: string | null;
  // Why the slide's narration was read from its own text; absent when the model wrote it.
  text_draft?: string;
}

const UNFINISHED = new Set(["created", "importing", "analyzing", "scripting", "storyboarding", "voicing"]);
const RAW_ID = /(^|[^A-Za-z0-9_])el_[A-Za-z0-9]+/;

// Whether an opened project needs its generation restarted. Only a run left unfinished is
// resumed; a project past generation never starts one by itself, whatever its narration
// holds (a person may have written it).
export function needsGeneration(state: string, snapshot: IrSnapshot | null): boolean {
  if (!snapshot || !UNFINISHED.has(state)) return false;
  return snapshot.slides.some((s) => {
    if (!s.has_section) return false;
    const body = (s.body ?? "").trim();
    // Empty, or directives without a word to speak.
    if (!body || !(s.spoken_text ?? "").trim()) return true;
    if (RAW_ID.test(s.spoken_text ?? "")) return true;
    if (body.includes("…") || body.includes("...")) return true;
    return (s.elements ?? []).some((e) => (e.aliases ?? []).length > 0) && !body.includes("[focus:");
  });
}

// Whether an error says that the open project's folder is gone (or the shell no longer
// holds the project), so its documents must not stay on screen.
export function projectGone(error: ErrorRecord, info: ProjectView | null): boolean {
  if (!info || error.code !== "E402" || error.message_key !== "error.project.not_found") return false;
  return (error.detail ?? "").startsWith("project folder is gone") || closedElsewhere(error, info);
}

// Whether an error says that the shell no longer holds the open project: with the project's
// folder in place, only a close of another window takes it out (this page's own closes are
// never reported).
export function closedElsewhere(error: ErrorRecord, info: ProjectView | null): boolean {
  return !!info && error.code === "E402" && error.message_key === "error.project.not_found" && error.detail === `project_id=${info.project_id}`;
}

// Whether a generation was refused before it began: an export of the project reads its slides.
function refusedToStart(error: ErrorRecord): boolean {
  return error.code === "E702" && error.message_key === "error.project.export_running";
}

// The import's font warnings stay for the whole run, however many a slide has.
const fromImport = (w: GenerationWarning) => (FONT_WARNING_KEYS as readonly string[]).includes(w.message_key);

// One voicing warning per slide (warnings without a slide share one slot); a newer warning
// replaces the held one in its slot, slots keep the order in which they were first filled.
// The import's font warnings take no slot and are never replaced.
export function mergeWarnings(held: readonly GenerationWarning[], incoming: readonly GenerationWarning[]): GenerationWarning[] {
  const out = [...held];
  for (const w of incoming) {
    const at = out.findIndex((h) => h.slide === w.slide && !fromImport(h));
    if (at >= 0) out[at] = w;
    else out.push(w);
  }
  return out;
}

// Every font warning ("E103") of an import answer, in its order.
export function importWarnings(warnings: unknown): GenerationWarning[] {
  const out: GenerationWarning[] = [];
  for (const w of Array.isArray(warnings) ? (warnings as { code?: string; slide?: number | null; message?: string }[]) : []) {
    if (!w || w.code !== "E103") continue;
    const finding = fontFinding(w.message ?? "");
    const warning: GenerationWarning = { message_key: finding.key };
    if (Object.keys(finding.params).length) warning.params = finding.params;
    if (typeof w.slide === "number") warning.slide = w.slide;
    if (w.message) warning.detail = w.message;
    out.push(warning);
  }
  return out;
}

const addOnce = (list: readonly number[], n: number) => (list.includes(n) ? [...list] : [...list, n].sort((a, b) => a - b));

// The generation record after one "project:progress" event of the shown project.
export function progressed(g: Generation, e: ProjectProgress): Generation {
  if (e.slide === null || e.slide === undefined) return { ...g, total: e.total };
  let warnings = g.warnings;
  if (e.message_key !== null && e.message_key !== undefined) {
    const w: GenerationWarning = { slide: e.slide, message_key: e.message_key };
    if (e.detail) w.detail = e.detail;
    warnings = [...g.warnings.filter((h) => h.slide !== e.slide || fromImport(h)), w];
  }
  const next: Generation = { ...g, warnings, total: e.total, stage: e.stage };
  if (e.stage === "ready" && typeof e.text_draft === "string") {
    next.textDrafts = [...(g.textDrafts ?? []).filter((w) => w.slide !== e.slide), { slide: e.slide, message_key: e.text_draft }];
  }
  if (e.stage === "ready") {
    next.done = addOnce(g.done, e.slide);
    if (e.voicing) next.voiced = addOnce(g.voiced, e.slide);
    next.current = null;
  } else {
    next.current = e.slide;
    next.running = true;
  }
  return next;
}

// Fields reset when a project is activated or closed.
function resetFields(): Partial<State> {
  return {
    thumbs: new Map(), thumbRects: new Map(), audioBySlide: new Map(), drafts: new Map(), undoStack: new Map(), slideErrors: new Map(), refusedDrafts: new Map(),
    report: null, conflict: null, preview: null, previewingSlide: null, voiceStale: new Map(), exporting: false,
    exportProgress: null, exportResult: null, exportNotice: null, voiceCatalog: null, voiceCatalogLang: null,
    generation: IDLE_GENERATION,
  };
}

type ImportAnswer = { pages: number; warnings?: unknown[] };

// The generation record of a run the core keeps: its import's font warnings first.
function recordOf(w: WorkGeneration): Generation {
  return {
    running: w.running,
    stage: w.stage,
    total: w.total,
    current: w.current,
    done: [...w.done],
    voiced: [...w.voiced],
    warnings: [...importWarnings(w.imported?.warnings), ...w.warnings.map(summaryWarning)],
    textDrafts: w.text_drafts.map(summaryWarning),
  };
}

// `atOnce`: the project shows (its bar, its work under way) as soon as its document is in, its
// slide images and voices following, as a page coming back to it does; `slide`: the slide shown
// first, when the document has it.
export interface ActivateOptions {
  atOnce?: boolean;
  slide?: number;
}

export interface ProjectActions {
  // The shown project's document and, when none are held, its slide images, asked together;
  // `adopted` runs once the document is in, before the images are.
  load(adopted?: () => void): Promise<void>;
  ensureSubscribed(): Promise<void>;
  activateProject(view: ProjectView, options?: ActivateOptions): Promise<boolean>;
  createProject(pptxPath: string, outputDir: string, template: string): Promise<boolean>;
  openProject(projectPath: string): Promise<boolean>;
  closeProject(): Promise<boolean>;
  // Back to the start screen without closing: the shell no longer has the project (`elsewhere`:
  // another window closed it, which the page then says instead of the error).
  leaveProject(elsewhere?: boolean): Promise<void>;
  // Generates the project; the slides of `redraft` are drafted again (unless a person wrote them).
  generateProject(redraft?: number[]): Promise<void>;
  onProjectProgress(event: ProjectProgress): void;
  setTemplate(template: string): Promise<boolean>;
  setSubtitles(enabled: boolean): Promise<boolean>;
  setView(view: "cards" | "source"): void;
  select(slide: number): void;
  dismissError(): void;
  dismissReport(): void;
}

// What loading and the event subscriptions need of the other actions.
export interface ProjectPeers {
  // Run by `load` after the snapshot is adopted.
  afterLoad(): Promise<void>;
  onTranslationEvent(event: TranslationEvent): void;
  onExportProgress(event: ExportProgress): void;
  onWorkExport(projectId: string, work: WorkExport | null): void;
}

export function projectActions(
  ctx: Context,
  peers: ProjectPeers,
  storage: Pick<Storage, "getItem" | "setItem"> | null,
  now = () => Date.now(),
): ProjectActions {
  const { api, set, get } = ctx;
  let subscribed = false;
  let notices = 0;
  const tell = (message_key: MessageKey) => set({ leftNotice: { message_key, serial: ++notices } });

  const ensureSubscribed = async () => {
    if (subscribed) return;
    subscribed = true;
    const results = await Promise.allSettled([
      ctx.listen("project:progress", (p) => actions.onProjectProgress(p as ProjectProgress)),
      ctx.listen("translation:progress", (p) => peers.onTranslationEvent(p as TranslationEvent)),
      ctx.listen("export:progress", (p) => peers.onExportProgress(p as ExportProgress)),
      ctx.listen("project:work", (p) => onWork(p as ProjectWorkView)),
    ]);
    if (results.some((r) => r.status === "rejected")) {
      subscribed = false;
      for (const r of results) if (r.status === "fulfilled") r.value();
    }
  };

  const load = async (adopted?: () => void) => {
    void ensureSubscribed();
    const id = get().projectId;
    // A project on its way out has nothing more to show.
    if (get().closing === id) return;
    const needThumbs = get().thumbs.size === 0;
    const thumbs = await ctx.run(async () => {
      const asked = api.ir_get(ctx.pid);
      const images = needThumbs ? (id === ctx.demoProjectId ? api.demo_thumbnails(ctx.pid) : api.project_thumbnails(ctx.pid)) : Promise.resolve(null);
      // A failure of the images after one of the document is not told again.
      images.catch(() => {});
      const snapshot = await asked;
      if (get().projectId === id) {
        ctx.adopt(snapshot);
        if (!snapshot.slides.some((s) => s.slide === get().selected) && snapshot.slides.length) set({ selected: snapshot.slides[0].slide });
        adopted?.();
      }
      return { images: await images };
    });
    if (!thumbs || get().projectId !== id) return;
    if (needThumbs) set({ thumbs: thumbMap(thumbs.images), thumbRects: rectMap(thumbs.images) });
    await peers.afterLoad();
  };

  // The held view after a completed run, whose phase the core has moved on: the open project's view,
  // as opening its folder again answers it. A failure keeps the view as it was.
  const refreshView = async (id: string) => {
    const info = get().projectInfo;
    if (!info || info.project_id !== id || get().closing === id) return;
    try {
      const view = await api.project_open({ project_path: info.project_path });
      if (get().projectInfo?.project_id === id && view.project_id === id) set({ projectInfo: view });
    } catch {
      // not shown: the run's own outcome is in the banners
    }
  };

  // Projects imported by a run of this page. The held view keeps the phase it was answered
  // with, so a retry after a failed generation must not import again; one whose import this
  // page saw fail without running it imports again on a retry.
  const imported = new Set<string>();
  const importFailed = new Set<string>();

  // The generation runs this page drives, by project, with the core's last run of it told.
  const driving = new Map<string, { run?: number }>();
  // The runs whose end this page has shown; the core forgets each once told so.
  const shownRuns = new Set<number>();
  const seenGeneration = (projectId: string, run: number | undefined) => {
    if (run === undefined) return;
    shownRuns.add(run);
    api.project_work({ project_id: projectId, seen_generation: run }).catch(() => {});
  };

  // A generation of the shown project as the core keeps it: one this page does not drive is
  // followed while it runs; once ended it is shown once (the finished project loaded), and a
  // first run whose import ended with no page to go on goes on from this page.
  const onWorkGeneration = (projectId: string, w: WorkGeneration | null) => {
    if (!w || projectId !== get().projectId || !get().projectInfo || ctx.left.has(projectId)) return;
    const drive = driving.get(projectId);
    if (drive) {
      drive.run = w.run;
      return;
    }
    if (w.running) {
      set({ generation: recordOf(w) });
      return;
    }
    if (shownRuns.has(w.run)) return;
    if (w.step === "import" && !w.error) {
      shownRuns.add(w.run);
      void runGeneration(projectId, { imported: w.imported ?? { pages: w.total } });
      return;
    }
    seenGeneration(projectId, w.run);
    if (w.step === "import") importFailed.add(projectId);
    const record = recordOf(w);
    const summary = w.summary ?? {};
    const total = typeof summary.slides === "number" ? summary.slides : record.total;
    set({
      generation: {
        ...record,
        running: false,
        stage: w.error ? "failed" : "ready",
        current: null,
        warnings: mergeWarnings(record.warnings, (summary.warnings ?? []).map(summaryWarning)),
        textDrafts: Array.isArray(summary.text_drafts) ? summary.text_drafts.map(summaryWarning) : record.textDrafts,
        total,
        done: total === 0 ? [] : record.done,
      },
      voiceCatalogLang: null,
    });
    if (w.error) set({ error: normalizeError(w.error) });
    void Promise.all([load(), w.error ? Promise.resolve() : refreshView(projectId)]);
  };

  // The shown project closed by another page (this page's own close has left it already): left
  // at once, unless its folder, asked now, names it open again (opened since).
  const onClosed = async (id: string) => {
    const info = get().projectInfo;
    if (!info || info.project_id !== id || ctx.left.has(id)) return;
    const now = await api.project_work({ project_path: info.project_path }).catch(() => null);
    if (now?.project_id === id || get().projectInfo?.project_id !== id || ctx.left.has(id)) return;
    await actions.leaveProject(true);
  };

  const onWork = (work: ProjectWorkView) => {
    if (!work || typeof work.project_id !== "string") return;
    peers.onWorkExport(work.project_id, work.export ?? null);
    onWorkGeneration(work.project_id, work.generation ?? null);
    if (work.closed) void onClosed(work.project_id);
  };

  // The core's work under way for the project, joined as it stands.
  const joinWork = async (id: string) => {
    const work = await api.project_work({ project_id: id }).catch(() => null);
    if (work && get().projectId === id) onWork(work);
  };

  // A generation run driven by this page: a first run's import (or how one ended without a
  // page to go on: `imported`), then the drafting and voicing of the slides.
  const runGeneration = async (id: string, opts: { first?: boolean; imported?: ImportAnswer; redraft?: number[] }) => {
    const drive: { run?: number } = {};
    driving.set(id, drive);
    const before = get().generation;
    set({ generation: { ...IDLE_GENERATION, running: true, stage: opts.first ? "importing" : "scripting" }, error: null });
    const mine = () => get().projectId === id;
    let failure: ErrorRecord | null = null;
    try {
      let answer = opts.imported;
      if (opts.first) {
        answer = await api.project_import({ project_id: id });
        imported.add(id);
        if (!mine()) return;
      }
      if (answer) {
        const g = get().generation;
        const warnings = [...g.warnings, ...importWarnings(answer.warnings)];
        set({ generation: { ...g, total: answer.pages, stage: "scripting", warnings } });
        await load();
        if (!mine()) return;
      }
      const redraft = opts.redraft;
      const summary = (await api.project_generate(redraft?.length ? { project_id: id, redraft } : { project_id: id })) as {
        slides?: number;
        warnings?: GenerationWarning[];
        text_drafts?: GenerationWarning[];
      };
      if (!mine()) return;
      const g = get().generation;
      const total = typeof summary.slides === "number" ? summary.slides : g.total;
      set({
        generation: {
          ...g,
          warnings: mergeWarnings(g.warnings, (summary.warnings ?? []).map(summaryWarning)),
          textDrafts: Array.isArray(summary.text_drafts) ? summary.text_drafts.map(summaryWarning) : g.textDrafts,
          total,
          done: total === 0 ? [] : g.done,
        },
      });
    } catch (e) {
      // A run of a project being closed ends with "not found": nothing to report, and the
      // close resets the record.
      if (!mine() || ctx.left.has(id)) return;
      failure = normalizeError(e);
      if (refusedToStart(failure)) {
        // Nothing was generated: the refusal alone is shown, the record as it was before; the
        // import is still to come.
        if (opts.first) importFailed.add(id);
        set({ error: failure, generation: before });
        return;
      }
    } finally {
      if (driving.get(id) === drive) driving.delete(id);
      if (mine() && !ctx.left.has(id)) seenGeneration(id, drive.run);
    }
    if (!mine()) return;
    set({ voiceCatalogLang: null });
    if (!failure) {
      set({ generation: { ...get().generation, running: false, stage: "ready", current: null } });
      await Promise.all([load(), refreshView(id)]);
      return;
    }
    // Told once the load has found the project still open: a run that another window's close
    // stopped says only that (the load leaves the project). After a failed run the held view
    // stays as it was: a retry reads from it whether the deck still needs its import.
    await load();
    if (!mine() || ctx.left.has(id)) return;
    set({ generation: { ...get().generation, running: false, stage: "failed", current: null }, error: failure });
  };

  const actions: ProjectActions = {
    load,
    ensureSubscribed,

    async activateProject(view, options = {}) {
      const previous = get().projectInfo;
      ctx.left.delete(view.project_id);
      set({ preparing: "status.opening", projectInfo: null, projectId: view.project_id });
      try {
        if (previous && previous.project_id !== view.project_id) {
          ctx.left.add(previous.project_id);
          await ctx.run(() => api.project_close({ project_id: previous.project_id }));
        }
        ctx.clearSource();
        set({ ...resetFields(), selected: options.slide ?? 1 });
        // Its work is asked once the project shows, so no event of it is missed in between.
        let joined: Promise<void> | null = null;
        const show = () => {
          if (joined || get().projectId !== view.project_id) return;
          set({ projectInfo: view });
          joined = joinWork(view.project_id);
        };
        await load(options.atOnce ? show : undefined);
        show();
        await joined;
        return true;
      } finally {
        set({ preparing: null });
      }
    },

    async createProject(pptxPath, outputDir, template) {
      set({ preparing: "status.opening" });
      try {
        const view = await ctx.run(() => api.project_create({ pptx_path: pptxPath, output_dir: outputDir, template }));
        if (!view) return false;
        // An earlier failed open or create is no longer the latest word.
        set({ error: null });
        await actions.activateProject(view);
        addRecent({ path: view.project_path, name: view.name }, storage, now());
        if (view.state === "created") void actions.generateProject();
        return true;
      } finally {
        set({ preparing: null });
      }
    },

    async openProject(projectPath) {
      set({ preparing: "status.opening" });
      try {
        const view = await ctx.run(() => api.project_open({ project_path: projectPath }));
        if (!view) return false;
        // An earlier failed open or create is no longer the latest word.
        set({ error: null });
        await actions.activateProject(view);
        addRecent({ path: view.project_path, name: view.name }, storage, now());
        // Not while the core generates it, nor once the page has just shown how a run ended.
        if (get().generation.stage === "idle" && needsGeneration(view.state, get().snapshot)) void actions.generateProject();
        return true;
      } finally {
        set({ preparing: null });
      }
    },

    async closeProject() {
      const info = get().projectInfo;
      if (!info) return true;
      const id = info.project_id;
      // Until the shell answers (it waits for a running step of the project to end), commands
      // and errors of the project are held back.
      ctx.left.add(id);
      set({ closing: id });
      let closed: boolean | undefined;
      try {
        closed = await ctx.run(async () => {
          try {
            await api.project_close({ project_id: id });
          } catch (e) {
            // Not open in the shell any more: closed all the same.
            if (!isLeftProject(normalizeError(e), new Set([id]))) throw e;
          }
          return true;
        });
      } finally {
        set({ closing: null });
      }
      if (!closed) {
        ctx.left.delete(id);
        return false;
      }
      // The close stops the project's generation, which says no more of itself.
      if (get().generation.running) tell("generation.stopped");
      // What the banners said of the project no longer holds once it is left.
      set({ projectInfo: null, projectId: ctx.demoProjectId, view: "cards", error: null });
      ctx.clearSource();
      set(resetFields());
      await load();
      return true;
    },

    async leaveProject(elsewhere = false) {
      const info = get().projectInfo;
      if (!info) return;
      ctx.left.add(info.project_id);
      set({ projectInfo: null, projectId: ctx.demoProjectId, view: "cards" });
      // What a run of the project failed with meanwhile was the close's doing.
      if (elsewhere) {
        set({ error: null });
        tell("project.closedElsewhere");
      }
      ctx.clearSource();
      set(resetFields());
      await load();
    },

    async generateProject(redraft?: number[]) {
      const info = get().projectInfo;
      if (!info) return;
      const id = info.project_id;
      const first = importFailed.delete(id) || (info.state === "created" && !imported.has(id));
      await runGeneration(id, { first, redraft });
    },

    onProjectProgress(event) {
      if (!event || event.project_id !== get().projectId) return;
      set({ generation: progressed(get().generation, event) });
      if (event.slide !== null && event.slide !== undefined && event.stage === "ready") void load();
    },

    async setTemplate(template) {
      if (!get().projectInfo) return false;
      const view = await ctx.run(() => api.project_set_template({ project_id: ctx.pid.project_id, template }));
      if (!view) return false;
      set({ projectInfo: view });
      await load();
      return true;
    },

    async setSubtitles(enabled) {
      if (!get().projectInfo) return false;
      const view = await ctx.run(() => api.project_set_subtitles({ project_id: ctx.pid.project_id, enabled }));
      if (!view) return false;
      set({ projectInfo: view });
      return true;
    },

    setView: (view) => set({ view }),
    select: (slide) => set({ selected: slide }),
    dismissError: () => set({ error: null }),
    dismissReport: () => set({ report: null }),
  };
  return actions;
}

function summaryWarning(w: { slide?: number | null; message_key: string; detail?: string | null; message?: string }): GenerationWarning {
  const out: GenerationWarning = { message_key: w.message_key };
  if (typeof w.slide === "number") out.slide = w.slide;
  const detail = w.detail ?? w.message;
  if (detail) out.detail = detail;
  return out;
}

function thumbList(answer: unknown): { slide?: unknown; data_url?: unknown; content_rect?: unknown }[] {
  return Array.isArray(answer) ? answer : answer && typeof answer === "object" ? Object.values(answer) : [];
}

// The drawn rectangle of each image that has a sound one; a rectangle outside the canvas is
// left out, so the image's boxes fall back to the whole canvas.
function rectMap(answer: unknown): Map<number, readonly number[]> {
  const out = new Map<number, readonly number[]>();
  for (const t of thumbList(answer)) {
    if (!t || typeof t.slide !== "number") continue;
    try {
      const rect = readContentRect(t.content_rect, "content_rect") as number[] | null;
      if (rect) out.set(t.slide, rect);
    } catch {
      // not a rectangle of the canvas
    }
  }
  return out;
}

function thumbMap(answer: unknown): Map<number, string> {
  const out = new Map<number, string>();
  for (const t of thumbList(answer)) {
    if (t && typeof t.slide === "number" && typeof t.data_url === "string") out.set(t.slide, t.data_url);
  }
  return out;
}
