// Slide timelines and preview records as the core answers them, for the preview tests.
import type { Preview, PreviewNeighbour, RenderAction, TemplateTokens } from "../../src/types";

const HASH = "ab".repeat(32);

export interface TimelineOptions {
  slide?: number;
  durationMs?: number;
  transition?: { effect: string; param?: string; before_ms: number; after_ms: number } | null;
  events?: Record<string, unknown>[];
  cues?: { start_ms: number; end_ms: number; lines: string[] }[];
  subtitles?: boolean;
  fps?: number;
}

// A schema "1.1" timeline at 30 fps.
export function timeline(o: TimelineOptions = {}): Record<string, unknown> {
  const slide = o.slide ?? 1;
  const durationMs = o.durationMs ?? 3000;
  const fps = o.fps ?? 30;
  const out: Record<string, unknown> = {
    schema_version: "1.1",
    slide_index: slide,
    fps,
    duration_ms: durationMs,
    duration_frames: Math.max(1, Math.ceil((durationMs * fps) / 1000)),
    lead_in_ms: 300,
    tail_ms: 700,
    audio: { file: `cache/audio/en/slide_${String(slide).padStart(3, "0")}.wav`, duration_ms: durationMs, timing_confidence: "high" },
    events: o.events ?? [],
    speech: [],
    subtitles: { enabled: o.subtitles ?? true, mode: "line", cues: o.cues ?? [] },
    inputs: { story_hash: HASH, storyboard_hash: HASH, audio_hash: HASH, tts_engine: "kokoro", engine_version: "estimate", timeline_revision: 3 },
  };
  if (o.transition) {
    const t = o.transition;
    const transition: Record<string, unknown> = { effect: t.effect, duration_ms: t.before_ms + t.after_ms, before_ms: t.before_ms, after_ms: t.after_ms };
    if (t.param) transition.param = t.param;
    out.transition = transition;
  }
  return out;
}

// A camera event over frames start..end naming action `index`.
export function cameraEvent(start: number, end: number, index = 0, type = "zoom_and_highlight"): Record<string, unknown> {
  return { start_frame: start, end_frame: end, track: "camera", action_index: index, type, group: 0, resolved_from: "trigger_word" };
}

export const ZOOM: RenderAction = { type: "zoom_and_highlight", bbox: [0.5, 0.4, 0.3, 0.3], scale: 1.6, highlight: "pulse_border_teal" };
export const SPOT: RenderAction = { type: "zoom_and_highlight", bbox: [0.2, 0.2, 0.3, 0.3], scale: 1.4, highlight: "shadow_focus" };
export const CALLOUT: RenderAction = { type: "callout_arrow", bbox: [0.3, 0.3, 0.2, 0.2], scale: 1 };

export const TOKENS: TemplateTokens = {
  background: "#0f172a", captionBackground: "rgba(15, 23, 42, 0.78)", captionColor: "#ffffff",
  captionFont: "Noto Sans", highlightColor: "#14b8a6",
};

export function neighbour(slide: number, o: TimelineOptions = {}, actions: RenderAction[] = []): PreviewNeighbour {
  return { slide, timeline: timeline({ slide, ...o }), render_actions: actions };
}

export function record(slide: number, o: TimelineOptions = {}, extra: Partial<Preview> = {}): Preview {
  return {
    slide,
    lang: "en",
    estimated: true,
    audio_url: null,
    timeline: timeline({ slide, ...o }),
    render_actions: [ZOOM],
    actions: [],
    template: TOKENS,
    ...extra,
  };
}
