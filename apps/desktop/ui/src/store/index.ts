// The page's one global store: the context over a signal per field, composed with the groups
// of actions, each given the peers it calls.
import type { ErrorRecord } from "../errors";
import { chooseLocale, LANG_STORAGE_KEY, type Locale, type MessageKey } from "../i18n";
import type { Invoke, Listen } from "../transport";
import { cardActions, type CardActions } from "./cards";
import { makeContext, type Context, type Signals } from "./context";
import { editorActions, type EditorActions } from "./editor";
import { exportActions, type ExportActions } from "./export";
import { langActions, type LangActions } from "./langs";
import { previewActions, type PreviewActions } from "./preview";
import { closedElsewhere, projectActions, projectGone, type ProjectActions } from "./project";
import { sourceActions, type SourceActions } from "./source";

export interface StoreDeps {
  invoke: Invoke;
  listen: Listen;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  languages?: readonly string[] | null;
  language?: string | null;
  now?: () => number;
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
  // Bound once the project actions exist: an error saying the open project is gone leaves it.
  let leaveIfGone: (error: ErrorRecord) => void = () => {};
  const { context, signals } = makeContext(deps.invoke, deps.listen, locale, (record) => leaveIfGone(record));
  const { set, get } = context;

  const editor = editorActions(context, (slides) => cards.refreshVoiceStale(slides));
  const cards = cardActions(context, editor.saveSlide);
  const source = sourceActions(context);
  const langs = langActions(context, { ...editor, ...cards });
  const preview = previewActions(context, editor.saveSlide, (slide) => set({ selected: slide }));
  // After an export the audio it voiced is what the cards' status follows.
  const exports = exportActions(context, editor.saveDrafts, async () => {
    await Promise.all([cards.loadVoiceCatalog(), cards.refreshVoiceStale()]);
  });
  const projects = projectActions(context, {
    afterLoad: async () => {
      await Promise.all([cards.loadVoiceCatalog(), cards.refreshVoiceStale()]);
    },
    onTranslationEvent: langs.onTranslationEvent,
    onExportProgress: exports.onExportProgress,
    onWorkExport: exports.onWorkExport,
  }, deps.storage, deps.now);
  leaveIfGone = (record) => {
    const info = get().projectInfo;
    if (projectGone(record, info)) void projects.leaveProject(closedElsewhere(record, info));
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
