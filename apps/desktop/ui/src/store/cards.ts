// Slide card actions of the store: camera motion, transitions, voices and stale-audio marks.
import type { IrSnapshot, Notice, VoiceCatalog } from "../types";
import type { Context, StaleReason } from "./context";

export interface MotionChoice {
  kind: string;
  highlight: string | null;
}

export interface CardActions {
  setMotion(slide: number, motion: MotionChoice | null): Promise<void>;
  // Saves pending drafts first (none sent when a save fails); a null slide means every slide,
  // a null text the project default.
  setTransition(slide: number | null, text: string | null): Promise<void>;
  loadVoiceCatalog(): Promise<void>;
  // Marks the answered slides with the reason given: an edit's "narration" for a list by default,
  // "audio" (not known why) for the whole deck.
  refreshVoiceStale(slides?: number[], reason?: StaleReason): Promise<void>;
  setVoice(voice: string, lang: string, slide?: number): Promise<boolean>;
  setVoiceAll(voice: string, lang: string): Promise<boolean>;
}

interface StoryboardResult {
  applied: boolean;
  warnings?: Notice[];
  ir: IrSnapshot;
}

export function cardActions(
  ctx: Context,
  saveSlide: (slide: number) => Promise<boolean>,
): CardActions {
  const { api, set, get } = ctx;
  const isDemo = () => get().projectId === ctx.demoProjectId;
  const allSlides = () => (get().snapshot?.slides ?? []).map((v) => v.slide);

  const refreshVoiceStale = async (slides?: number[], reason: StaleReason = slides ? "narration" : "audio") => {
    if (isDemo()) {
      set({ voiceStale: new Map() });
      return;
    }
    const id = get().projectId;
    const args: Record<string, unknown> = { project_id: ctx.pid.project_id };
    if (slides) args.slides = slides;
    const answer = await ctx.run(() => api.project_audio_state(args));
    if (!Array.isArray(answer) || get().projectId !== id) return;
    const answered = (answer as unknown[]).filter((n): n is number => typeof n === "number");
    if (!slides) {
      set({ voiceStale: new Map(answered.map((n) => [n, reason])) });
      return;
    }
    const stale = new Map(get().voiceStale);
    for (const n of slides) stale.delete(n);
    for (const n of answered) stale.set(n, reason);
    set({ voiceStale: stale });
  };

  return {
    async setMotion(slide, motion) {
      const answer = (await ctx.run(() =>
        api.ir_update_storyboard({
          project_id: ctx.pid.project_id,
          patch: { op: "set_motion", slide, motion },
        }),
      )) as StoryboardResult | undefined;
      if (!answer) return;
      ctx.adopt(answer.ir);
      const mine = (answer.warnings ?? []).filter((n) => n.slide === slide);
      if (mine.length) {
        set({
          report: { kind: "motion", applied: answer.applied !== false, repairs: [], changed_slides: [], notices: mine, problems: [] },
        });
      }
    },

    async setTransition(slide, text) {
      const pending = slide === null ? [...get().drafts.keys()].sort((a, b) => a - b) : [slide];
      for (const n of pending) {
        if (!(await saveSlide(n))) return;
      }
      const args: Record<string, unknown> = { project_id: ctx.pid.project_id, transition: text };
      if (slide !== null) args.slide = slide;
      const answer = await ctx.run(() => api.ir_set_transition(args));
      if (answer) ctx.adopt(answer as unknown as IrSnapshot);
    },

    async loadVoiceCatalog() {
      const lang = get().snapshot?.active_lang;
      if (isDemo() || !lang) {
        set({ voiceCatalog: null, voiceCatalogLang: null });
        return;
      }
      if (get().voiceCatalogLang === lang && get().voiceCatalog) return;
      const id = get().projectId;
      const previous = get().preparing;
      set({ preparing: "status.preparingVoice" });
      try {
        // Sent directly: a failure (no speech models) leaves the catalogue unloaded, without the
        // error banner or `busy`, and the next load asks again.
        const catalog = await api.voice_catalog({ project_id: ctx.pid.project_id, lang });
        if (catalog && get().projectId === id) set({ voiceCatalog: catalog, voiceCatalogLang: lang });
      } catch {
        // No catalogue: nor the one of the language shown before.
        if (get().projectId === id) set({ voiceCatalog: null, voiceCatalogLang: null });
      } finally {
        // Only this key is given back: an overlapping load found it set and must not keep it.
        if (get().preparing === "status.preparingVoice") {
          set({ preparing: previous === "status.preparingVoice" ? null : previous });
        }
      }
    },

    refreshVoiceStale,

    async setVoice(voice, lang, slide) {
      if (!get().projectInfo) return false;
      const args: Record<string, unknown> = { project_id: ctx.pid.project_id, lang, voice_id: voice };
      if (slide !== undefined) args.slide = slide;
      const ok: unknown = await ctx.run(() => api.voice_set(args));
      if (ok !== true) return false;
      const patch: Parameters<typeof set>[0] = { audioBySlide: new Map(), preview: null };
      const catalog = get().voiceCatalog;
      if (catalog) {
        const next: VoiceCatalog = { ...catalog, overrides: { ...catalog.overrides } };
        if (slide === undefined) next.current = voice;
        else if (voice) next.overrides[String(slide)] = voice;
        else delete next.overrides[String(slide)];
        patch.voiceCatalog = next;
      }
      set(patch);
      // The core deleted the audio the change made stale; the marks follow what it stores.
      await refreshVoiceStale(slide === undefined ? allSlides() : [slide], "voice");
      return true;
    },

    async setVoiceAll(voice, lang) {
      if (!get().projectInfo) return false;
      const ok: unknown = await ctx.run(() => api.voice_set_all({ project_id: ctx.pid.project_id, lang, voice_id: voice }));
      if (ok !== true) return false;
      const patch: Parameters<typeof set>[0] = { audioBySlide: new Map(), preview: null };
      const catalog = get().voiceCatalog;
      if (catalog) patch.voiceCatalog = { ...catalog, current: voice, overrides: {} };
      set(patch);
      await refreshVoiceStale(allSlides(), "voice");
      return true;
    },
  };
}
