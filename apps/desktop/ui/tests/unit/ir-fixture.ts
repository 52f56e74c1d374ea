// A small narration script and the snapshot built around it, for the source and language tests.
import type { IrSnapshot, LanguageInfo, SlideView } from "../../src/types";

export function section(slide: number | string, title: string, body: string, extra = ""): string {
  return `---\nslide: ${slide}\ntitle: "${title}"\nlang: "en"${extra}\n---\n${body}\n`;
}

export const SCRIPT = [1, 2, 3, 4, 5].map((n) => section(n, `Title ${n}`, `Body of slide ${n}.`)).join("\n");

export function slideView(slide: number, over: Partial<SlideView> = {}): SlideView {
  return {
    slide, title: `Title ${slide}`, body: `Body of slide ${slide}.`, has_section: true, section_hash: `h${slide}`,
    spoken_text: `Body of slide ${slide}.`, lang: "en", needs_translation: false, elements: [],
    motion: { override: null, effective: null, highlight: null, source: "auto", can_focus: false },
    transition: { effect: "none", duration_ms: 0 }, transition_explicit: false, actions: [], diagnostics: [],
    ...over,
  };
}

export function lang(code: string, over: Partial<LanguageInfo> = {}): LanguageInfo {
  return { lang: code, primary: code === "en", slides: 5, untranslated: 0, job: null, ...over };
}

export function snapshot(over: Partial<IrSnapshot> = {}): IrSnapshot {
  return {
    project_id: "p1", project_name: "Deck", story_md: SCRIPT, storyboard_yaml: "slides:\n  - slide: 1\n",
    diagnostics: [], notices: [], slides: [1, 2, 3, 4, 5].map((n) => slideView(n)), active_lang: "en",
    languages: [lang("en")], languages_rev: 1,
    ...over,
  };
}
