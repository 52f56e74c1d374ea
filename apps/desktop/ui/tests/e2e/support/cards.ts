// A stateful document core on the double for the cards and editor tests: bodies and section
// hashes checked on save, answers that can be delayed or refused, and a voice catalogue.
import type { Page } from "playwright-core";
import { readyDouble, Rejection, type Double } from "./double";

type Slide = Record<string, unknown> & { slide: number; body: string; section_hash: string };

export interface CoreOptions {
  projectId?: string;
  slides?: number;
  saveDelayMs?: number;
}

export const PROJECT_VIEW = {
  project_id: "p1", project_path: "/w/Deck.tavpro", name: "Deck", state: "timeline_ready", subtitles: true, template_default: "data_focus_v1",
};

export const CATALOG = {
  options: [{ id: "kokoro:af_heart", label: "Heart", credit: null }, { id: "kokoro:am_adam", label: "Adam", credit: null }],
  current: "", auto: "kokoro:af_heart", overrides: {},
};

function slideOf(n: number): Slide {
  return {
    slide: n, title: `Slide ${n}`, body: `Narration ${n}.`, has_section: true, section_hash: `h${n}-0`, spoken_text: `Narration ${n}.`,
    lang: "en", needs_translation: false, elements: [],
    motion: { override: null, effective: null, highlight: null, source: "auto", can_focus: false },
    transition: { effect: "fade_cross", duration_ms: 700 }, transition_explicit: false, actions: [], diagnostics: [],
  };
}

export interface Core {
  double: Double;
  saved: string[];
  body(n: number): string;
  // Refuses the next saves with this record (null: accept again).
  refuseSaves(record: unknown): void;
}

export async function coreDouble(context: Parameters<typeof readyDouble>[0], o: CoreOptions = {}): Promise<Core> {
  const double = await readyDouble(context);
  const projectId = o.projectId ?? "demo";
  let slides = Array.from({ length: o.slides ?? 3 }, (_, i) => slideOf(i + 1));
  let rev = 1;
  let serial = 0;
  let refusal: unknown = null;
  const saved: string[] = [];
  const snapshot = () => ({
    project_id: projectId, project_name: "Deck", story_md: "", storyboard_yaml: "", diagnostics: [], notices: [],
    active_lang: "en", languages: [{ lang: "en", primary: true, slides: slides.length, untranslated: 0, job: null }],
    languages_rev: ++rev, slides,
  });
  double.on("ir_get", () => snapshot());
  double.on("ir_update_story", async (a) => {
    if (o.saveDelayMs) await new Promise((r) => setTimeout(r, o.saveDelayMs));
    if (refusal) throw new Rejection(refusal);
    const slide = slides.find((s) => s.slide === a.slide);
    if (!slide) throw new Rejection({ code: "E402", message_key: "error.ir.slide_not_found", detail: `slide=${a.slide}` });
    if (a.base_hash !== undefined && a.base_hash !== slide.section_hash) {
      throw new Rejection({ code: "E702", message_key: "error.ir.conflict", detail: `slide=${a.slide} current_hash=${slide.section_hash}` });
    }
    const text = String(a.text);
    slides = slides.map((s) => (s === slide ? { ...s, body: text, spoken_text: text, section_hash: `h${s.slide}-${++serial}` } : s));
    saved.push(text);
    return { new_hash: `h${a.slide}-${serial}`, warnings: [], ir: snapshot() };
  });
  double.on("project_audio_state", () => []);
  if (projectId !== "demo") {
    double.on("project_create", () => ({ ...PROJECT_VIEW, project_id: projectId }));
    double.on("voice_catalog", () => CATALOG);
    double.on("project_close", () => null);
  }
  return {
    double,
    saved,
    body: (n) => slides.find((s) => s.slide === n)!.body,
    refuseSaves(record) {
      refusal = record;
    },
  };
}

// Opens the workspace: the demo from the start screen, or a created project.
export async function openWorkspace(page: Page, core: Core, demo = true): Promise<void> {
  await page.goto(core.double.url);
  if (demo) await page.getByRole("button", { name: "Explore the demo project" }).click();
  else {
    await page.getByLabel("PPTX file").fill("/w/Deck.pptx");
    await page.getByRole("button", { name: "Create project" }).click();
  }
  await page.getByRole("list", { name: "Slides" }).waitFor();
}

// The demo's workspace on a page of the real shell.
export async function openDemo(page: Page, url: string): Promise<void> {
  await page.goto(url);
  await page.getByRole("button", { name: "Explore the demo project" }).click();
  await page.getByRole("list", { name: "Slides" }).waitFor();
}

export const narration = (page: Page) => page.getByRole("textbox", { name: "Narration", exact: true });
