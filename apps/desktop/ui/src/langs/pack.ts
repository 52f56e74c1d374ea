// The translation pack: the active language's sections to translate with instructions for an
// outside translator, and the count its toast names.
import { parseScript } from "../store/structure";
import type { IrSnapshot } from "../types";

const ENGLISH_NAMES: Record<string, string> = { zh: "Simplified Chinese", ja: "Japanese", en: "English" };

// Each element's aliases then its id, each name once in first-seen order.
export function focusNames(elements: readonly { id: string; aliases?: readonly string[] }[]): string[] {
  const out: string[] = [];
  for (const e of elements) {
    for (const name of [...(e.aliases ?? []), e.id]) if (!out.includes(name)) out.push(name);
  }
  return out;
}

export function buildPack(snapshot: IrSnapshot): { text: string; sections: number } {
  const code = snapshot.active_lang || "zh";
  const name = ENGLISH_NAMES[code] ?? code;
  const withSection = snapshot.slides.filter((s) => s.has_section);
  const needing = withSection.filter((s) => s.needs_translation);
  const packed = needing.length ? needing : withSection;
  const parsed = parseScript(snapshot.story_md);
  const focus: string[] = [];
  const sections: string[] = [];
  for (const slide of packed) {
    const section = parsed.sections.find((s) => s.slide === slide.slide);
    if (!section) continue;
    sections.push(section.raw.trimEnd());
    const names = focusNames(slide.elements ?? []);
    focus.push(`- slide ${slide.slide}: ${names.length ? names.join(", ") : "(none)"}`);
  }
  const q = "`";
  const lines = [
    `# Tavrel translation pack — project "${snapshot.project_name}" → ${name} (${code})`,
    "",
    "## Task",
    `Translate the narration of the ${sections.length} story.md section(s) below into natural spoken ${name}`,
    "for a narrated training video. Reply with ONLY the translated sections, in the same order, each with its",
    "front matter — no explanations and no code fences.",
    "",
    "## Rules (story.md v1.0)",
    `- Front matter: keep ${q}slide${q}, ${q}voice_style${q} and ${q}lang: "${code}"${q} unchanged; translate ${q}title${q}. Do not add voice_id.`,
    "- Body: plain sentences, one sentence per line is fine; only **bold** and *italic* are allowed.",
    "- Keep every directive and its position in the sentence: [focus: …] [pause: …] [emph]…[/emph] [speed: …] [break].",
    "  Never translate or rename the target inside [focus: …]; it is an element id on the slide.",
    "  The words right after [focus: …] become the camera trigger: keep the phrase about that element right after it.",
    "- Drop [say: …] readings that only make sense in the source language; [lang: xx] marks inline words in another language.",
    "- Write numbers, units and product names the way a narrator would say them in the target language.",
    "",
    "## Focus targets per slide",
    ...focus,
    "",
    "## Sections to translate",
    "```markdown",
    sections.join("\n\n"),
    "```",
  ];
  return { text: lines.join("\n") + "\n", sections: sections.length };
}

// The count of the copy toast: the active language's untranslated sections, else its sections.
export function packCount(snapshot: IrSnapshot): number {
  const info = snapshot.languages.find((l) => l.lang === snapshot.active_lang);
  return info?.untranslated || info?.slides || 0;
}
