// A narration document on the double: one script per narration language, answering the
// editing and language commands the way the core does (section hashes, conflicts, the
// revision counter, translation jobs) so the source view and the language bar can be driven.
import type { Page } from "playwright-core";
import { parseScript } from "../../../src/store/structure";
import { Rejection, type Double } from "./double";
import { projectView, slidePicture } from "./project";

type Job = { state: "queued" | "loading" | "running"; done: number; total: number; eta_s?: number; failed: number[] };
interface Variant {
  script: string;
  yaml: string;
  primary: boolean;
  copied: Map<number, string>; // section hashes at copy time
  job: Job | null;
}

const KNOWN = new Set(["focus", "pause", "emph", "speed", "break", "say", "lang", "transition"]);
export const LANGS = ["zh", "ja", "en"];

function hash(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = ((h * 33) ^ text.charCodeAt(i)) >>> 0;
  return h.toString(16).padStart(8, "0");
}

export function script(lang: string, bodies: string[], titles = bodies.map((_, i) => `Slide ${i + 1}`)): string {
  return bodies.map((b, i) => `---\nslide: ${i + 1}\ntitle: "${titles[i]}"\nlang: "${lang}"\n---\n${b}\n`).join("\n");
}

export const BODIES = [
  "Welcome to the 2026 review.",
  "Revenue [focus: quarterly_revenue_profit_chart] grew every quarter.",
  "Thank you for listening.",
];

// Problems of the script: an unknown directive is an error on its line.
export function storyProblems(text: string) {
  const out: Record<string, unknown>[] = [];
  const lines = text.split("\n");
  let slide: number | null = null;
  lines.forEach((line, i) => {
    const m = /^slide:\s*(\d+)/.exec(line);
    if (m) slide = Number(m[1]);
    for (const d of line.matchAll(/\[\/?([a-z_]+)/g)) {
      if (!KNOWN.has(d[1])) {
        out.push({ source: "story", code: "STORY003", severity: "error", line: i + 1, slide, message: `unknown directive [${d[1]}]` });
      }
    }
  });
  return out;
}

export class DocumentDouble {
  readonly id = "p1";
  name = "2026 Business Review";
  active = "en";
  rev = 1;
  variants = new Map<string, Variant>();
  plan = { available: true, reason: null as string | null, estimate_s: [12, 50], queued_before: 0 };
  planFails = false;

  constructor(bodies = BODIES) {
    this.variants.set("en", { script: script("en", bodies), yaml: "slides:\n  - slide: 1\n  - slide: 2\n  - slide: 3\n", primary: true, copied: new Map(), job: null });
  }

  get current(): Variant {
    return this.variants.get(this.active)!;
  }

  languages() {
    return LANGS.filter((l) => this.variants.has(l)).map((lang) => {
      const v = this.variants.get(lang)!;
      const sections = parseScript(v.script).sections;
      const untranslated = v.primary ? 0 : sections.filter((s) => v.copied.get(s.slide ?? 0) === hash(s.raw)).length;
      return { lang, primary: v.primary, slides: sections.length, untranslated, job: v.job };
    });
  }

  snapshot() {
    const v = this.current;
    const sections = parseScript(v.script).sections;
    const slides = [1, 2, 3].map((n) => {
      const s = sections.find((x) => x.slide === n);
      const title = s ? (/title:\s*"([^"]*)"/.exec(s.front)?.[1] ?? "") : "";
      return {
        slide: n, title, body: s?.body ?? "", has_section: !!s, section_hash: s ? hash(s.raw) : "", spoken_text: s?.body ?? "",
        lang: this.active, needs_translation: !!s && !v.primary && v.copied.get(n) === hash(s.raw),
        elements: n === 2 ? [{ id: "chart_1", kind: "chart", text: "Revenue", aliases: ["quarterly_revenue_profit_chart"] }] : [],
        motion: { override: null, effective: null, highlight: null, source: "auto", can_focus: n === 2 },
        transition: { effect: "fade_cross", duration_ms: 700 }, transition_explicit: false, actions: [],
        diagnostics: storyProblems(v.script).filter((p) => p.slide === n),
      };
    });
    return {
      project_id: this.id, project_name: this.name, story_md: v.script, storyboard_yaml: v.yaml, storyboard_hash: hash(v.yaml),
      diagnostics: storyProblems(v.script), notices: [], slides, active_lang: this.active, languages: this.languages(),
      languages_rev: ++this.rev,
    };
  }

  // The "translation:progress" event of a language, with `finished` once its job has ended.
  event(lang: string, finished?: Record<string, unknown>) {
    const out: Record<string, unknown> = { project_id: this.id, lang, languages: this.languages(), languages_rev: ++this.rev };
    if (finished) out.finished = finished;
    return out;
  }

  private langError(key: string, lang: string, code = "E402") {
    return new Rejection({ code, message_key: key, detail: lang.charAt(0).toUpperCase() + lang.slice(1) });
  }

  install(double: Double) {
    double.on("ir_get", (args) => {
      if (args.project_id !== this.id) return { ...this.snapshot(), project_id: "demo", project_name: "Demo deck" };
      return this.snapshot();
    });
    double.on("ir_validate", (args) => ({
      errors: storyProblems(typeof args.story_md === "string" ? args.story_md : this.current.script),
      warnings: [],
      repairs: typeof args.storyboard_yaml === "string" && args.storyboard_yaml.includes("stray:")
        ? [{ slide: null, path: "stray", line: 1, message: "unknown key removed" }] : [],
    }));
    double.on("ir_update_story", (args) => {
      const v = this.current;
      const section = parseScript(v.script).sections.find((s) => s.slide === args.slide);
      if (!section) throw new Rejection({ code: "E402", message_key: "error.ir.slide_not_found", detail: `slide=${args.slide}`, diagnostics: [] });
      if (args.base_hash != null && args.base_hash !== hash(section.raw)) {
        throw new Rejection({ code: "E702", message_key: "error.ir.conflict", detail: `slide=${args.slide} current_hash=${hash(section.raw)}` });
      }
      const head = section.raw.slice(0, section.raw.lastIndexOf("\n---\n") + 5);
      const tail = section.raw.slice(head.length + section.body.length);
      v.script = v.script.replace(section.raw, head + String(args.text) + tail);
      const snap = this.snapshot();
      return { new_hash: snap.slides.find((s) => s.slide === args.slide)?.section_hash ?? null, warnings: [], ir: snap };
    });
    double.on("ir_paste_story", (args) => {
      const v = this.current;
      const before = new Map(parseScript(v.script).sections.map((s) => [s.slide, s.raw]));
      const text = String(args.text);
      const errors = storyProblems(text);
      const applied = errors.length === 0 && parseScript(text).sections.length > 0;
      if (applied) v.script = text;
      const changed = applied ? parseScript(text).sections.filter((s) => before.get(s.slide) !== s.raw).map((s) => s.slide) : [];
      return { applied, repairs: [], changed_slides: changed, errors, warnings: [], ir: this.snapshot() };
    });
    double.on("ir_update_storyboard", (args) => {
      const patch = args.patch as { op: string; yaml?: string };
      if (patch.op === "replace_yaml") this.current.yaml = String(patch.yaml);
      return { applied: true, new_hash: null, repairs: [], warnings: [], errors: [], ir: this.snapshot() };
    });
    double.on("ir_translation_plan", (args) => {
      if (this.planFails) throw new Rejection({ code: "E701", message_key: "error.project.io", detail: "story.md unreadable" });
      const primary = this.variants.get("en")!;
      const sections = parseScript(primary.script).sections;
      return {
        lang: args.lang, slides: sections.length, chars: sections.reduce((n, s) => n + [...s.body].length, 0) * 400,
        ...this.plan,
      };
    });
    double.on("ir_add_language", (args) => {
      const lang = String(args.lang);
      if (this.variants.has(lang)) throw this.langError("error.lang.exists", lang);
      const primary = this.variants.get("en")!;
      const copy = primary.script.replace(/^lang: "en"$/gm, `lang: "${lang}"`);
      const copied = new Map(parseScript(copy).sections.map((s) => [s.slide ?? 0, hash(s.raw)]));
      const job: Job | null = args.translate ? { state: "queued", done: 0, total: copied.size, failed: [] } : null;
      this.variants.set(lang, { script: copy, yaml: primary.yaml, primary: false, copied, job });
      if (!args.translate) this.active = lang;
      return this.snapshot();
    });
    double.on("ir_set_language", (args) => {
      const lang = String(args.lang);
      const v = this.variants.get(lang);
      if (!v) throw this.langError("error.lang.missing", lang);
      if (v.job) throw this.langError("error.lang.translating", lang, "E702");
      this.active = lang;
      return this.snapshot();
    });
    double.on("ir_remove_language", (args) => {
      const lang = String(args.lang);
      const v = this.variants.get(lang);
      if (!v) throw this.langError("error.lang.missing", lang);
      if (v.primary) throw this.langError("error.lang.primary", lang);
      this.variants.delete(lang);
      if (this.active === lang) this.active = "en";
      return this.snapshot();
    });
    double.on("ir_translate_language", (args) => {
      const v = this.variants.get(String(args.lang))!;
      v.job = { state: "queued", done: 0, total: v.copied.size, failed: [] };
      if (this.active === args.lang) this.active = "en";
      return this.snapshot();
    });
    double.on("ir_cancel_translation", (args) => {
      const v = this.variants.get(String(args.lang));
      if (!v?.job) throw this.langError("error.lang.not_translating", String(args.lang));
      v.job = null;
      return this.snapshot();
    });
    double.on("project_thumbnails", () => [1, 2, 3].map((n) => ({ slide: n, data_url: slidePicture(n) })));
    double.on("voice_catalog", () => ({ options: [{ id: "af_heart", label: "Heart", credit: null }], current: "", auto: "af_heart", overrides: {} }));
    double.on("project_audio_state", () => []);
    double.on("project_close", () => null);
    double.on("project_open", () => projectView({ name: this.name, project_path: "/w/Review.tavpro" }));
  }

  // Opens the project from the start screen and waits for its cards.
  async open(page: Page, double: Double) {
    this.install(double);
    await page.goto(double.url);
    await page.getByLabel("Project file (.tavpro)").fill("/w/Review.tavpro");
    await page.getByRole("button", { name: "Open project" }).click();
    await page.locator(".project-bar").waitFor();
  }
}
