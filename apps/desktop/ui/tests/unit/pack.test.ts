import { describe, expect, it } from "vitest";
import { buildPack, packCount } from "../../src/langs/pack";
import { lang, slideView, snapshot } from "./ir-fixture";

const STORY = [
  "---", "slide: 1", 'title: "Intro"', 'lang: "ja"', "---", "Welcome.  ", "", "",
  "---", "slide: 2", 'title: "Revenue"', 'lang: "ja"', "---", "Revenue [focus: chart_1] grew.", "Second line.\t", "",
  "---", "slide: 3", 'title: "End"', 'lang: "ja"', "---", "Thanks.",
].join("\n");

const el = (id: string, aliases: string[]) => ({ id, kind: "chart" as const, text: "", aliases });

function fixture(needs: number[]) {
  return snapshot({
    project_name: "2026 Business Review",
    active_lang: "ja",
    story_md: STORY,
    languages: [lang("en"), lang("ja", { slides: 3, untranslated: needs.length })],
    slides: [
      slideView(1, { needs_translation: needs.includes(1), elements: [el("title_1", [])] }),
      slideView(2, {
        needs_translation: needs.includes(2),
        elements: [el("chart_1", ["quarterly_revenue_profit_chart", "chart_1"]), el("table_2", ["chart_1", "numbers"])],
      }),
      slideView(3, { needs_translation: needs.includes(3), elements: [] }),
      slideView(4, { has_section: false, needs_translation: true }),
    ],
  });
}

const head = (k: number) => [
  '# Tavrel translation pack — project "2026 Business Review" → Japanese (ja)',
  "",
  "## Task",
  `Translate the narration of the ${k} story.md section(s) below into natural spoken Japanese`,
  "for a narrated training video. Reply with ONLY the translated sections, in the same order, each with its",
  "front matter — no explanations and no code fences.",
  "",
  "## Rules (story.md v1.0)",
  '- Front matter: keep `slide`, `voice_style` and `lang: "ja"` unchanged; translate `title`. Do not add voice_id.',
  "- Body: plain sentences, one sentence per line is fine; only **bold** and *italic* are allowed.",
  "- Keep every directive and its position in the sentence: [focus: …] [pause: …] [emph]…[/emph] [speed: …] [break].",
  "  Never translate or rename the target inside [focus: …]; it is an element id on the slide.",
  "  The words right after [focus: …] become the camera trigger: keep the phrase about that element right after it.",
  "- Drop [say: …] readings that only make sense in the source language; [lang: xx] marks inline words in another language.",
  "- Write numbers, units and product names the way a narrator would say them in the target language.",
  "",
  "## Focus targets per slide",
];

describe("translation pack", () => {
  it("packs the slides needing translation with their focus names and sections", () => {
    const pack = buildPack(fixture([2, 3]));
    expect(pack.sections).toBe(2);
    expect(pack.text).toBe(
      [
        ...head(2),
        "- slide 2: quarterly_revenue_profit_chart, chart_1, numbers, table_2",
        "- slide 3: (none)",
        "",
        "## Sections to translate",
        "```markdown",
        "---\nslide: 2\ntitle: \"Revenue\"\nlang: \"ja\"\n---\nRevenue [focus: chart_1] grew.\nSecond line.",
        "",
        "---\nslide: 3\ntitle: \"End\"\nlang: \"ja\"\n---\nThanks.",
        "```",
      ].join("\n") + "\n",
    );
  });

  it("packs every section when no slide needs translation", () => {
    const pack = buildPack(fixture([]));
    expect(pack.sections).toBe(3);
    const lines = pack.text.split("\n");
    expect(lines[3]).toContain("of the 3 story.md section(s)");
    expect(lines.slice(17, 20)).toEqual([
      "- slide 1: title_1",
      "- slide 2: quarterly_revenue_profit_chart, chart_1, numbers, table_2",
      "- slide 3: (none)",
    ]);
    expect(pack.text).toContain("```markdown\n---\nslide: 1\ntitle: \"Intro\"\nlang: \"ja\"\n---\nWelcome.\n\n---\nslide: 2");
    expect(pack.text.endsWith("Thanks.\n```\n")).toBe(true);
  });

  it("names the first language when none is active and counts untranslated, else all sections", () => {
    expect(buildPack({ ...fixture([2]), active_lang: "" }).text.split("\n")[0]).toBe(
      '# Tavrel translation pack — project "2026 Business Review" → Simplified Chinese (zh)',
    );
    expect(packCount(fixture([2, 3]))).toBe(2);
    expect(packCount(fixture([]))).toBe(3);
    expect(packCount({ ...fixture([]), languages: [] })).toBe(0);
  });
});
