// The preview project of one record: its slides checked against the frame-data contract and
// prepared by the renderer page's own functions, and the paint values at a clock time.
import { consistencyError } from "@page/contract.js";
import { prepareProject, projectFrameAt } from "@page/project.js";
import { projectStageView, stageLang } from "@page/stage.js";
import { parseTimeline, readContentRect } from "@page/timeline.js";
import type { Preview, RenderAction } from "../types";

// The typed timeline fields the player reads (the rest is the page's business).
export interface Timeline {
  fps: number;
  duration_ms: number;
  duration_frames: number;
  transition: { effect: string; param: string | null; duration_ms: number; before_ms: number; after_ms: number } | null;
  events: { action_index: number; track: string; start_frame: number; end_frame: number; type: string }[];
  subtitles: { enabled: boolean; mode: string; cues: unknown[] };
  [field: string]: unknown;
}

export interface PreparedSlide {
  timeline: Timeline;
  actions: RenderAction[];
  // Where the slide image holds the slide, [x, y, w, h] canvas pixels; null for the whole canvas.
  rect: number[] | null;
}

export interface PreparedTable {
  fps: number;
  slides: PreparedSlide[];
  starts: number[];
  total: number;
}

export interface PreviewProject {
  table: PreparedTable;
  // Slide numbers of the taking part slides, in project order.
  slides: number[];
  // Index of the record's own slide in `slides`.
  own: number;
  timeline: Timeline;
  subtitles: boolean;
}

export interface StageLayerView {
  slideIndex: number;
  opacity: string;
  layerTransform: string;
  clip: string;
  camTransform: string;
  highlight: {
    style: string;
    left: string;
    top: string;
    width: string;
    height: string;
    opacity: string;
    progress: string;
    masks: { left: string; top: string; width: string; height: string; borderRadius: string; clipPath: string }[];
    vars: Record<string, string>;
  } | null;
  callout: { transform: string; opacity: string } | null;
}

export interface StageView {
  layers: StageLayerView[];
  subtitle: string | null;
  backdrop: string | null;
}

// The parsed timeline whose every event names one of the actions, with the slide's drawn
// rectangle; throws ContractError.
export function checkedSlide(timeline: unknown, actions: RenderAction[], contentRect?: unknown): PreparedSlide {
  const parsed = parseTimeline(timeline) as Timeline;
  parsed.events.forEach((event, i) => {
    if (event.action_index >= actions.length) {
      throw consistencyError("events[" + i + "].action_index", "event references a missing action");
    }
  });
  return { timeline: parsed, actions, rect: readContentRect(contentRect, "content_rect") as number[] | null };
}

// The previous neighbour takes part only when the own slide has a transition (and then loses
// its own, being first); the next one only when it has a transition. Throws ContractError.
export function buildPreviewProject(record: Preview): PreviewProject {
  stageLang(record.lang);
  const own = checkedSlide(record.timeline, record.render_actions ?? [], record.content_rect);
  const previous = record.previous
    ? checkedSlide(record.previous.timeline, record.previous.render_actions ?? [], record.previous.content_rect)
    : null;
  const next = record.next ? checkedSlide(record.next.timeline, record.next.render_actions ?? [], record.next.content_rect) : null;
  const parts: PreparedSlide[] = [];
  const slides: number[] = [];
  if (own.timeline.transition && previous && record.previous) {
    parts.push({ timeline: { ...previous.timeline, transition: null }, actions: previous.actions, rect: previous.rect });
    slides.push(record.previous.slide);
  }
  const ownIndex = parts.length;
  parts.push(own);
  slides.push(record.slide);
  if (next && next.timeline.transition && record.next) {
    parts.push(next);
    slides.push(record.next.slide);
  }
  // The camera frames against the stage's content scale, which the subtitle switch sets.
  const subtitles = own.timeline.subtitles.enabled;
  const table = prepareProject(parts, subtitles) as PreparedTable;
  return { table, slides, own: ownIndex, timeline: own.timeline, subtitles };
}

// The project frame shown at `clockMs` into the own slide.
export function frameAtClock(project: PreviewProject, clockMs: number): number {
  const { table, own, timeline } = project;
  const local = Math.floor((clockMs * table.fps) / 1000);
  const inside = Math.min(timeline.duration_frames - 1, Math.max(0, Number.isFinite(local) ? local : 0));
  return table.starts[own] + inside;
}

export interface PreviewFrame {
  frame: number;
  view: StageView;
  // Index of the own slide's active action, or -1.
  activeAction: number;
}

export function previewFrame(project: PreviewProject, clockMs: number): PreviewFrame {
  const frame = frameAtClock(project, clockMs);
  const state = projectFrameAt(project.table, frame) as {
    layers: { slideIndex: number; state: { actionIndex: number } }[];
  };
  const ownLayer = state.layers.find((layer) => layer.slideIndex === project.own);
  const view = projectStageView(state, project.subtitles) as StageView;
  return { frame, view, activeAction: ownLayer ? ownLayer.state.actionIndex : -1 };
}
