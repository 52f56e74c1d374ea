// The store's vocabulary (its state, the generation record, reports, conflicts) and the context
// each group of actions is built from. It knows no group of actions: they import it, never
// each other, and get the peers they call passed in.
import { batch, signal, type Signal } from "@preact/signals";
import { normalizeError, type ErrorRecord } from "../errors";
import type { Locale, MessageKey } from "../i18n";
import type { Invoke, Listen } from "../transport";
import type {
  ExportProgress, ExportResult, IrSnapshot, Notice, Preview, Problem, ProjectView, RepairView,
  VoiceCatalog,
} from "../types";
import { makeApi, type Api } from "./api";

export const DEMO_PROJECT_ID = "demo";

// Why a slide's stored audio is stale: its narration was edited, its voice changed, or not known.
export type StaleReason = "narration" | "voice" | "audio";

export type Stage = "idle" | "importing" | "scripting" | "voicing" | "ready" | "failed";

export interface GenerationWarning {
  slide?: number;
  message_key: string;
  params?: Record<string, string | number>;
  detail?: string;
}

export interface Generation {
  running: boolean;
  stage: Stage;
  total: number;
  current: number | null;
  done: number[];
  voiced: number[];
  warnings: GenerationWarning[];
  // Slides of the run whose narration was read from their own text, with why ("error.llm.*").
  textDrafts: GenerationWarning[];
}

export const IDLE_GENERATION: Generation = Object.freeze({
  running: false, stage: "idle", total: 0, current: null, done: [], voiced: [], warnings: [], textDrafts: [],
}) as Generation;

export interface Report {
  kind: "story" | "paste" | "yaml" | "motion";
  applied: boolean;
  repairs: RepairView[];
  changed_slides: number[];
  notices: Notice[];
  problems: Problem[];
}

// The last export of a project that failed: its error and where it was to write.
export interface ExportFailure {
  projectId: string;
  output: string;
  error: ErrorRecord;
}

export interface Conflict {
  kind: "slide" | "source";
  slide?: number;
  [field: string]: unknown;
}

export interface State {
  projectId: string;
  projectInfo: ProjectView | null;
  snapshot: IrSnapshot | null;
  thumbs: ReadonlyMap<number, string>;
  // Where a slide image holds its slide, [x, y, w, h] canvas pixels; absent for the whole canvas.
  thumbRects: ReadonlyMap<number, readonly number[]>;
  audioBySlide: ReadonlyMap<string, string>;
  view: "cards" | "source";
  preparing: MessageKey | null;
  // The id of the project whose close is under way.
  closing: string | null;
  selected: number;
  locale: Locale;
  busy: boolean;
  error: ErrorRecord | null;
  conflict: Conflict | null;
  report: Report | null;
  drafts: ReadonlyMap<number, string>;
  undoStack: ReadonlyMap<number, readonly string[]>;
  slideErrors: ReadonlyMap<number, readonly Problem[]>;
  // Per slide, the draft text the core refused to save: not sent again until it changes.
  refusedDrafts: ReadonlyMap<number, string>;
  mdDraft: string | null;
  yamlDraft: string | null;
  mdBase: string | null;
  yamlBase: string | null;
  sourceProblems: readonly Problem[];
  sourceRepairs: readonly RepairView[];
  preview: Preview | null;
  previewingSlide: number | null;
  // Slides whose stored audio is stale, with what the page knows of why.
  voiceStale: ReadonlyMap<number, StaleReason>;
  generation: Generation;
  exporting: boolean;
  exportProgress: ExportProgress | null;
  exportResult: ExportResult | null;
  exportFailure: ExportFailure | null;
  // A cancel of the running export asked for, or refused because its video is written.
  exportCancel: "asked" | "written" | null;
  // How an export this page followed without starting it ended, to be said once.
  exportNotice: { outcome: "cancelled" | "written" | "failed"; serial: number } | null;
  voiceCatalog: VoiceCatalog | null;
  voiceCatalogLang: string | null;
  translationNotice: { lang: string; finished: NonNullable<import("../types").TranslationEvent["finished"]> } | null;
  // What a person is told once the shown project is left: its generation stopped by Back, or the
  // project closed in another window.
  leftNotice: { message_key: MessageKey; serial: number } | null;
}

function initialState(locale: Locale): State {
  return {
    projectId: DEMO_PROJECT_ID,
    projectInfo: null,
    snapshot: null,
    thumbs: new Map(),
    thumbRects: new Map(),
    audioBySlide: new Map(),
    view: "cards",
    preparing: null,
    closing: null,
    selected: 1,
    locale,
    busy: false,
    error: null,
    conflict: null,
    report: null,
    drafts: new Map(),
    undoStack: new Map(),
    slideErrors: new Map(),
    refusedDrafts: new Map(),
    mdDraft: null,
    yamlDraft: null,
    mdBase: null,
    yamlBase: null,
    sourceProblems: [],
    sourceRepairs: [],
    preview: null,
    previewingSlide: null,
    voiceStale: new Map(),
    generation: IDLE_GENERATION,
    exporting: false,
    exportProgress: null,
    exportResult: null,
    exportFailure: null,
    exportCancel: null,
    exportNotice: null,
    voiceCatalog: null,
    voiceCatalogLang: null,
    translationNotice: null,
    leftNotice: null,
  };
}

// Whether the script or the storyboard has a draft in the source view.
export function hasSourceDraft(state: Pick<State, "mdDraft" | "yamlDraft">): boolean {
  return state.mdDraft !== null || state.yamlDraft !== null;
}

// Whether an error is the shell's "not found" for a project the page has closed or is closing.
export function isLeftProject(error: ErrorRecord, left: ReadonlySet<string>): boolean {
  if (error.code !== "E402" || error.message_key !== "error.project.not_found") return false;
  const detail = error.detail ?? "";
  return detail.startsWith("project_id=") && left.has(detail.slice("project_id=".length));
}

export type Signals = { readonly [K in keyof State]: Signal<State[K]> };

// What the groups of actions are built from.
export interface Context {
  api: Api;
  listen: Listen;
  set(patch: Partial<State>): void;
  get(): State;
  pid: { readonly project_id: string };
  demoProjectId: string;
  // Ids of the projects closed (or being closed) by this page.
  left: Set<string>;
  run<T>(operation: () => Promise<T>): Promise<T | undefined>;
  adopt(snapshot: IrSnapshot): void;
  fail(error: unknown): void;
  clearSource(): void;
  transient(notice: Notice): boolean;
  storyReport(changedSlides: number[], notices: Notice[]): Report;
}

// A signal per state field, starting in `locale`, and the context over them. `failed` is told
// of every error `fail` (and so `run`) is about to show, and may leave the project for it.
export function makeContext(
  invoke: Invoke,
  listen: Listen,
  locale: Locale,
  failed: (error: ErrorRecord) => void,
): { context: Context; signals: Signals } {
  const init = initialState(locale);
  const s = {} as Record<keyof State, Signal<unknown>>;
  for (const key of Object.keys(init) as (keyof State)[]) s[key] = signal(init[key]);
  const signals = s as unknown as Signals;

  const set = (patch: Partial<State>) =>
    batch(() => {
      for (const key of Object.keys(patch) as (keyof State)[]) s[key].value = patch[key];
    });
  const get = (): State => {
    const out = {} as Record<keyof State, unknown>;
    for (const key of Object.keys(s) as (keyof State)[]) out[key] = s[key].peek();
    return out as unknown as State;
  };

  // Projects this page has closed or is closing: "not found" for one of them says only that
  // the close has happened, not that anything is wrong.
  const left = new Set<string>();
  const fail = (error: unknown) => {
    const record = normalizeError(error);
    if (isLeftProject(record, left)) return;
    failed(record);
    // Left for it just now: another window closed the project, which is said instead.
    if (isLeftProject(record, left)) return;
    set({ error: record });
  };

  const run = async <T>(operation: () => Promise<T>): Promise<T | undefined> => {
    set({ busy: true });
    try {
      return await operation();
    } catch (e) {
      fail(e);
      return undefined;
    } finally {
      set({ busy: false });
    }
  };

  const adopt = (snapshot: IrSnapshot) => {
    const held = signals.snapshot.peek();
    const bodies = new Map(snapshot.slides.map((v) => [v.slide, v.body]));
    const drafts = new Map<number, string>();
    for (const [slide, text] of signals.drafts.peek()) {
      if (bodies.get(slide) !== text) drafts.set(slide, text);
    }
    let next = snapshot;
    if (held && held.project_id === snapshot.project_id && held.languages_rev > snapshot.languages_rev) {
      next = { ...snapshot, languages: held.languages, languages_rev: held.languages_rev };
    }
    set({ snapshot: next, drafts });
    // A note that a slide's transition went with its text holds until the slide has one again.
    const report = signals.report.peek();
    const gone = (n: Notice) =>
      n.message_key === "notice.transitionRemoved" &&
      snapshot.slides.some((v) => v.slide === n.slide && v.transition_explicit);
    if (report && report.notices.some(gone)) {
      const notices = report.notices.filter((n) => !gone(n));
      const empty = !notices.length && !report.problems.length && !report.repairs.length;
      set({ report: empty ? null : { ...report, notices } });
    }
    // A finished run's list of text drafts keeps only the slides the core still says so of.
    const g = signals.generation.peek();
    if (!g.running && g.textDrafts.length) {
      const shown = new Set(snapshot.slides.map((v) => v.slide));
      const kept = g.textDrafts.filter((d) => typeof d.slide !== "number" || !shown.has(d.slide) || !!snapshot.text_drafts?.[String(d.slide)]);
      if (kept.length !== g.textDrafts.length) set({ generation: { ...g, textDrafts: kept } });
    }
  };

  const clearSource = () =>
    set({ mdDraft: null, yamlDraft: null, mdBase: null, yamlBase: null, sourceProblems: [], sourceRepairs: [] });

  const pid = {
    get project_id() {
      return signals.projectId.peek();
    },
  };

  const context: Context = {
    api: makeApi(invoke),
    left,
    listen,
    set,
    get,
    pid,
    demoProjectId: DEMO_PROJECT_ID,
    run,
    adopt,
    fail,
    clearSource,
    transient: (notice) => notice.message_key === "notice.plan_stale",
    storyReport: (changedSlides, notices) => ({
      kind: "story", applied: true, repairs: [], changed_slides: changedSlides, notices, problems: [],
    }),
  };
  return { context, signals };
}
