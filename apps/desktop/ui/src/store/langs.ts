// Narration-language actions of the store: the guarded language switch, adding, removing and
// translating languages, and following translations through their events.
import type { IrSnapshot, TranslationEvent, TranslationPlan } from "../types";
import { hasSourceDraft, type Context } from "./context";

export interface LangActions {
  // Runs a command that changes the active language; false when refused or failed.
  switchLanguage(send: () => Promise<IrSnapshot>): Promise<boolean>;
  setLanguage(lang: string): Promise<boolean>;
  addLanguage(lang: string, translate?: boolean): Promise<boolean>;
  removeLanguage(lang: string): Promise<boolean>;
  translationPlan(lang: string): Promise<TranslationPlan | undefined>;
  translateLanguage(lang: string): Promise<boolean>;
  cancelTranslation(lang: string): Promise<void>;
  onTranslationEvent(event: TranslationEvent): void;
  dismissTranslationNotice(): void;
}

// What the language switch needs of the editing and card actions.
export interface LangPeers {
  saveDrafts(): Promise<boolean>;
  loadVoiceCatalog(): Promise<void>;
  refreshVoiceStale(slides?: number[]): Promise<void>;
}

export function langActions(ctx: Context, peers: LangPeers): LangActions {
  const { api, set, get } = ctx;
  const pid = () => ctx.pid.project_id;

  const switchLanguage = async (send: () => Promise<IrSnapshot>) => {
    if (hasSourceDraft(get())) {
      set({ error: { code: "E702", message_key: "error.lang.unsaved", detail: "" } });
      return false;
    }
    if (!(await peers.saveDrafts())) return false;
    const snapshot = await ctx.run(send);
    if (!snapshot) return false;
    ctx.clearSource();
    set({
      drafts: new Map(), undoStack: new Map(), slideErrors: new Map(), refusedDrafts: new Map(), report: null, conflict: null,
      preview: null, previewingSlide: null, voiceCatalogLang: null,
    });
    ctx.adopt(snapshot);
    await Promise.all([peers.loadVoiceCatalog(), peers.refreshVoiceStale()]);
    return true;
  };

  const setLanguage = (lang: string) => switchLanguage(() => api.ir_set_language({ project_id: pid(), lang }));

  const direct = async (send: () => Promise<IrSnapshot>) => {
    const snapshot = await ctx.run(send);
    if (!snapshot) return false;
    ctx.adopt(snapshot);
    return true;
  };

  return {
    switchLanguage,
    setLanguage,
    addLanguage(lang, translate = false) {
      if (!translate) return switchLanguage(() => api.ir_add_language({ project_id: pid(), lang }));
      return direct(() => api.ir_add_language({ project_id: pid(), lang, translate: true }));
    },
    removeLanguage: (lang) => switchLanguage(() => api.ir_remove_language({ project_id: pid(), lang })),
    translationPlan: (lang) => ctx.run(() => api.ir_translation_plan({ project_id: pid(), lang })),
    async translateLanguage(lang) {
      const snapshot = get().snapshot;
      if (snapshot && snapshot.active_lang === lang) {
        const primary = snapshot.languages.find((l) => l.primary)?.lang;
        if (!primary || !(await setLanguage(primary))) return false;
      }
      return direct(() => api.ir_translate_language({ project_id: pid(), lang }));
    },
    async cancelTranslation(lang) {
      await direct(() => api.ir_cancel_translation({ project_id: pid(), lang }));
    },
    onTranslationEvent(event) {
      const snapshot = get().snapshot;
      if (!event || event.project_id !== get().projectId || !snapshot) return;
      const patch: Parameters<typeof set>[0] = {};
      if (event.languages_rev > snapshot.languages_rev) {
        patch.snapshot = { ...snapshot, languages: event.languages, languages_rev: event.languages_rev };
      }
      if (event.finished) patch.translationNotice = { lang: event.lang, finished: event.finished };
      set(patch);
    },
    dismissTranslationNotice: () => set({ translationNotice: null }),
  };
}
