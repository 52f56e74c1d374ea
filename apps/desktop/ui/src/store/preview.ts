// Preview actions of the store: prepare a slide's preview (save its draft, fetch and check the
// record, voice it first when it has no audio), close it, step between slides, voice a slide.
import { buildPreviewProject, type PreviewProject } from "../preview/project";
import type { Preview } from "../types";
import type { Context, Generation } from "./context";

export interface PreviewActions {
  openPreview(slide: number): Promise<void>;
  closePreview(): void;
  previewStep(direction: -1 | 1): Promise<void>;
  // True when the slide's audio was made and stored.
  synthesizeSlide(slide: number): Promise<boolean>;
}

export interface AudioPreview {
  slide: number;
  lang: string;
  audio_url: string;
  [field: string]: unknown;
}

// Whether a slide is still waiting for the running generation.
export function waitsForGeneration(g: Generation, slide: number): boolean {
  return g.running && !g.done.includes(slide);
}

export const audioKey = (projectId: string, slide: number, lang: string) => `${projectId}:${slide}:${lang}`;

// The checked preview project of a record, built once per record.
const projects = new WeakMap<Preview, PreviewProject>();
export function previewProjectOf(record: Preview): PreviewProject {
  let project = projects.get(record);
  if (!project) {
    project = buildPreviewProject(record);
    projects.set(record, project);
  }
  return project;
}

// The slides the preview steps through: those with a section, in snapshot order.
export function steppable(ctx: Context): number[] {
  return (ctx.get().snapshot?.slides ?? []).filter((v) => v.has_section).map((v) => v.slide);
}

// The neighbour `direction` away from `slide` among the steppable slides, or null at an end.
export function neighbourOf(slides: readonly number[], slide: number, direction: -1 | 1): number | null {
  const at = slides.indexOf(slide);
  if (at < 0) return null;
  const n = slides[at + direction];
  return n === undefined ? null : n;
}

export function previewActions(
  ctx: Context,
  saveSlide: (slide: number) => Promise<boolean>,
  select: (slide: number) => void,
): PreviewActions {
  const { api, set, get } = ctx;

  const fetchChecked = async (slide: number): Promise<Preview> => {
    const record = await api.ir_preview({ project_id: ctx.pid.project_id, slide });
    previewProjectOf(record);
    return record;
  };

  const synthesizeSlide = async (slide: number): Promise<boolean> => {
    const info = get().projectInfo;
    if (!info) return false;
    const id = info.project_id;
    const answer = (await ctx.run(() => api.project_synthesize({ project_id: id, slide }))) as AudioPreview | undefined;
    if (!answer || typeof answer.audio_url !== "string" || get().projectId !== id) return false;
    const state = get();
    const audio = new Map(state.audioBySlide);
    audio.set(audioKey(id, slide, answer.lang), answer.audio_url);
    const stale = new Map(state.voiceStale);
    stale.delete(slide);
    const g = state.generation;
    const done = g.done.includes(slide) ? g.done : [...g.done, slide].sort((a, b) => a - b);
    set({
      audioBySlide: audio,
      voiceStale: stale,
      generation: { ...g, done, stage: g.stage === "idle" ? "ready" : g.stage },
    });
    return true;
  };

  const openPreview = async (slide: number) => {
    if (waitsForGeneration(get().generation, slide)) return;
    const id = get().projectId;
    set({ previewingSlide: slide });
    try {
      if (!(await saveSlide(slide))) return;
      let record = await ctx.run(() => fetchChecked(slide));
      if (!record || get().projectId !== id) return;
      const real = id !== ctx.demoProjectId && get().projectInfo !== null;
      if (!record.audio_url && real && (await synthesizeSlide(slide))) {
        const second = await ctx.run(() => fetchChecked(slide));
        if (second) record = second;
      }
      if (get().projectId !== id) return;
      set({ preview: record });
    } finally {
      set({ previewingSlide: null });
    }
  };

  return {
    openPreview,
    synthesizeSlide,
    closePreview: () => set({ preview: null }),
    async previewStep(direction) {
      const state = get();
      const current = state.preview?.slide ?? state.selected;
      const target = neighbourOf(steppable(ctx), current, direction);
      if (target === null || waitsForGeneration(state.generation, target)) return;
      select(target);
      await openPreview(target);
    },
  };
}
