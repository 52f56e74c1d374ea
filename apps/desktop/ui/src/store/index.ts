// The page's one global store: a signal per field, the shared context and the store actions.
import { batch, signal, type Signal } from "@preact/signals";
import { normalizeError, type ErrorRecord } from "../errors";
import { chooseLocale, LANG_STORAGE_KEY, type Locale, type MessageKey } from "../i18n";
import type { Invoke, Listen } from "../transport";
import type {
  ExportProgress, ExportResult, IrSnapshot, Notice, Preview, Problem, ProjectView, RepairView,
  VoiceCatalog,
} from "../types";
import { makeApi, type Api } from "./api";
import { cardActions, type CardActions } from "./cards";
import { editorActions, type EditorActions } from "./editor";
import { exportActions, type ExportActions } from "./export";
import { langActions, type LangActions } from "./langs";
import { previewActions, type PreviewActions } from "./preview";
import { projectActions, projectGone, type ProjectActions } from "./project";
import { mdStale, sourceActions, yamlStale, type SourceActions } from "./source";

export const DEMO_PROJECT_ID = "demo";

export type Stage = "idle" | "importing" | "scripting" | "voicing" | "ready" | "failed";

export interface GenerationWarning {
  slide?: number;
  message_key: string;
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
}

export const IDLE_GENERATION: Generation = Object.freeze({
  running: false, stage: "idle", total: 0, current: null, done: [], voiced: [], warnings: [],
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
  audioBySlide: ReadonlyMap<string, string>;
  view: "cards" | "source";
  preparing: MessageKey | null;
  selected: number;
  locale: Locale;
  busy: boolean;
  error: ErrorRecord | null;
  conflict: Conflict | null;
  report: Report | null;
  drafts: ReadonlyMap<number, string>;
  undoStack: ReadonlyMap<number, readonly string[]>;
  slideErrors: ReadonlyMap<number, readonly Problem[]>;
  mdDraft: string | null;
  yamlDraft: string | null;
  mdBase: string | null;
  yamlBase: string | null;
  sourceProblems: readonly Problem[];
  sourceRepairs: readonly RepairView[];
  preview: Preview | null;
  previewingSlide: number | null;
  voiceStale: ReadonlyMap<number, boolean>;
  generation: Generation;
  exporting: boolean;
  exportProgress: ExportProgress | null;
  exportResult: ExportResult | null;
  exportFailure: ExportFailure | null;
  voiceCatalog: VoiceCatalog | null;
  voiceCatalogLang: string | null;
  translationNotice: { lang: string; finished: NonNullable<import("../types").TranslationEvent["finished"]> } | null;
}

function initialState(locale: Locale): State {
  return {
    projectId: DEMO_PROJECT_ID,
    projectInfo: null,
    snapshot: null,
    thumbs: new Map(),
    audioBySlide: new Map(),
    view: "cards",
    preparing: null,
    selected: 1,
    locale,
    busy: false,
    error: null,
    conflict: null,
    report: null,
    drafts: new Map(),
    undoStack: new Map(),
    slideErrors: new Map(),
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
    voiceCatalog: null,
    voiceCatalogLang: null,
    translationNotice: null,
  };
}

export type Signals = { readonly [K in keyof State]: Signal<State[K]> };

export interface StoreDeps {
  invoke: Invoke;
  listen: Listen;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  languages?: readonly string[] | null;
  language?: string | null;
  now?: () => number;
}

// What the groups of actions are built from.
export interface Context {
  api: Api;
  listen: Listen;
  set(patch: Partial<State>): void;
  get(): State;
  pid: { readonly project_id: string };
  demoProjectId: string;
  run<T>(operation: () => Promise<T>): Promise<T | undefined>;
  adopt(snapshot: IrSnapshot): void;
  fail(error: unknown): void;
  clearSource(): void;
  transient(notice: Notice): boolean;
  storyReport(changedSlides: number[], notices: Notice[]): Report;
  // Run by `load` after the snapshot is adopted.
  afterLoad?: () => Promise<void>;
  // Whether the script or storyboard draft rests on an older text than the snapshot's.
  mdStale(): boolean;
  yamlStale(): boolean;
  switchLanguage: LangActions["switchLanguage"];
  onTranslationEvent: LangActions["onTranslationEvent"];
  onExportProgress: ExportActions["onExportProgress"];
}

export interface Store
  extends Context, ProjectActions, EditorActions, CardActions, SourceActions, LangActions, PreviewActions, ExportActions {
  s: Signals;
  storage: StoreDeps["storage"];
  setLocale(locale: Locale): void;
  setPreparing(key: MessageKey | null): void;
}

export function createStore(deps: StoreDeps): Store {
  const locale = chooseLocale({ storage: deps.storage, languages: deps.languages, language: deps.language });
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

  // Set once the project actions exist: an error saying the open project is gone leaves it.
  let leaveIfGone: (error: ErrorRecord) => void = () => {};
  const fail = (error: unknown) => {
    const record = normalizeError(error);
    set({ error: record });
    leaveIfGone(record);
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
  };

  const clearSource = () =>
    set({ mdDraft: null, yamlDraft: null, mdBase: null, yamlBase: null, sourceProblems: [], sourceRepairs: [] });

  const pid = {
    get project_id() {
      return signals.projectId.peek();
    },
  };

  const context: Context = {
    api: makeApi(deps.invoke),
    listen: deps.listen,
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
    mdStale: () => mdStale(get()),
    yamlStale: () => yamlStale(get()),
    switchLanguage: (send) => langs.switchLanguage(send),
    onTranslationEvent: (event) => langs.onTranslationEvent(event),
    onExportProgress: (event) => exports.onExportProgress(event),
  };
  const editor = editorActions(context, (slides) => cards.refreshVoiceStale(slides));
  const cards = cardActions(context, editor.saveSlide);
  const source = sourceActions(context);
  const langs = langActions(context, { ...editor, ...cards });
  const preview = previewActions(context, editor.saveSlide, (slide) => set({ selected: slide }));
  const exports = exportActions(context, editor.saveDrafts, cards.loadVoiceCatalog);
  context.afterLoad = async () => {
    await Promise.all([cards.loadVoiceCatalog(), cards.refreshVoiceStale()]);
  };
  const projects = projectActions(context, deps.storage, deps.now);
  leaveIfGone = (record) => {
    if (projectGone(record, get().projectInfo)) void projects.leaveProject();
  };
  const store: Store = {
    ...context,
    ...projects,
    ...editor,
    ...cards,
    ...source,
    ...langs,
    ...preview,
    ...exports,
    // A source conflict is answered by the source view's rule, a slide conflict by the editor's.
    resolveConflict: (choice) =>
      get().conflict?.kind === "source" ? source.resolveSourceConflict(choice) : editor.resolveConflict(choice),
    s: signals,
    storage: deps.storage,
    setLocale(next) {
      set({ locale: next });
      try {
        if (!deps.storage) throw new Error("no storage");
        deps.storage.setItem(LANG_STORAGE_KEY, next);
      } catch {
        set({ error: { code: "E000", message_key: "error.unknown", detail: "local storage unavailable" } });
      }
    },
    setPreparing(key) {
      set({ preparing: key });
    },
  };
  return store;
}
