// An open project on the double: its view, snapshot, slide pictures and preview records.
import type { Page } from "playwright-core";
import type { Double } from "./double";

const HASH = "ab".repeat(32);

export const TOKENS = {
  background: "#0f172a", captionBackground: "rgba(15, 23, 42, 0.78)", captionColor: "#ffffff",
  captionFont: "sans-serif", highlightColor: "#14b8a6",
};

export const ZOOM_ACTION = { type: "zoom_and_highlight", bbox: [0.55, 0.3, 0.35, 0.45], scale: 1.6, highlight: "pulse_border_teal" };

export function projectView(over: Record<string, unknown> = {}) {
  return { project_id: "p1", project_path: "/w/Decks/Talk.tavpro", name: "Talk", state: "done", subtitles: true, template_default: "data_focus_v1", ...over };
}

// A slide picture: a light page with a title bar and a bar chart on the right.
export function slidePicture(n: number): string {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="1920" height="1080" viewBox="0 0 1920 1080">` +
    `<rect width="1920" height="1080" fill="#f8fafc"/><rect x="120" y="100" width="900" height="90" fill="#1e293b"/>` +
    `<text x="140" y="170" font-size="64" fill="#fff" font-family="sans-serif">Slide ${n}</text>` +
    `<rect x="1100" y="700" width="120" height="200" fill="#0ea5e9"/><rect x="1280" y="560" width="120" height="340" fill="#22c55e"/>` +
    `<rect x="1460" y="400" width="120" height="500" fill="#f97316"/></svg>`;
  return "data:image/svg+xml;base64," + Buffer.from(svg).toString("base64");
}

export function slideView(n: number, over: Record<string, unknown> = {}) {
  return {
    slide: n, title: `Slide ${n}`, body: `Narration of slide ${n}.`, has_section: true, section_hash: `h${n}`,
    spoken_text: `Narration of slide ${n}.`, lang: "en", needs_translation: false, elements: [],
    motion: { override: null, effective: "zoom_and_highlight", highlight: null, source: "auto", can_focus: false },
    transition: { effect: "fade_cross", duration_ms: 700 }, transition_explicit: false, actions: [], diagnostics: [], ...over,
  };
}

export function snapshot(count = 3, over: (n: number) => Record<string, unknown> = () => ({})) {
  return {
    project_id: "p1", project_name: "Talk", story_md: "", storyboard_yaml: "", diagnostics: [], notices: [],
    active_lang: "en", languages: [{ lang: "en", primary: true, slides: count, untranslated: 0, job: null }], languages_rev: 1,
    slides: Array.from({ length: count }, (_, i) => slideView(i + 1, over(i + 1))),
  };
}

export interface TimelineOptions {
  slide: number;
  durationMs: number;
  transition?: { effect: string; param?: string; before_ms: number; after_ms: number };
  events?: Record<string, unknown>[];
  cues?: { start_ms: number; end_ms: number; lines: string[] }[];
}

export function timeline(o: TimelineOptions) {
  const out: Record<string, unknown> = {
    schema_version: "1.1", slide_index: o.slide, fps: 30, duration_ms: o.durationMs,
    duration_frames: Math.max(1, Math.ceil((o.durationMs * 30) / 1000)), lead_in_ms: 300, tail_ms: 700,
    audio: { file: `cache/audio/en/slide_${String(o.slide).padStart(3, "0")}.wav`, duration_ms: o.durationMs, timing_confidence: "high" },
    events: o.events ?? [], speech: [], subtitles: { enabled: true, mode: "line", cues: o.cues ?? [] },
    inputs: { story_hash: HASH, storyboard_hash: HASH, audio_hash: HASH, tts_engine: "kokoro", engine_version: "estimate", timeline_revision: 3 },
  };
  if (o.transition) out.transition = { ...o.transition, duration_ms: o.transition.before_ms + o.transition.after_ms };
  return out;
}

export function cameraEvent(start: number, end: number, index = 0) {
  return { start_frame: start, end_frame: end, track: "camera", action_index: index, type: "zoom_and_highlight", group: 0, resolved_from: "trigger_word" };
}

// A preview record of slide n: a zoom on the chart from 0.5 s, one cue, no audio.
export function previewRecord(n: number, over: Record<string, unknown> = {}) {
  return {
    slide: n, lang: "en", estimated: true, audio_url: null,
    timeline: timeline({ slide: n, durationMs: 3000, events: [cameraEvent(15, 75)], cues: [{ start_ms: 0, end_ms: 3000, lines: [`Narration of slide ${n}.`] }] }),
    render_actions: [ZOOM_ACTION],
    actions: [{ action_index: 0, type: "zoom_and_highlight", trigger_word: "chart", start_ms: 500, end_ms: 2500 }],
    template: TOKENS,
    ...over,
  };
}

// Answers the commands an opened project needs and opens it from the start screen.
export async function openProject(page: Page, double: Double, options: { view?: Record<string, unknown>; snap?: unknown } = {}) {
  const view = projectView(options.view);
  const snap = options.snap ?? snapshot();
  double.on("project_open", () => view);
  double.on("ir_get", (args) => (args.project_id === "p1" ? snap : { ...snapshot(1), project_id: "demo" }));
  double.on("project_thumbnails", () => [1, 2, 3, 4].map((n) => ({ slide: n, data_url: slidePicture(n) })));
  double.on("voice_catalog", () => ({ options: [{ id: "af_heart", label: "Heart", credit: null }], current: "", auto: "af_heart", overrides: {} }));
  double.on("project_audio_state", () => []);
  double.on("project_close", () => null);
  await page.goto(double.url);
  await page.getByLabel("Project file (.tavpro)").fill(String(view.project_path));
  await page.getByRole("button", { name: "Open project" }).click();
  await page.locator(".project-bar").waitFor();
}
