// The narration script split into its preamble and front-matter sections, and the test that
// decides whether a script edit can be saved slide by slide.

export interface ScriptSection {
  slide: number | null;
  front: string;
  body: string;
  raw: string;
  // 1-based line of the opening fence.
  line: number;
}

export interface ParsedScript {
  preamble: string;
  sections: ScriptSection[];
  unclosed: boolean;
}

export type StructuralChange = { structural: true } | { structural: false; changed: { slide: number; body: string }[] };

const SLIDE_LINE = /^slide:\s*["']?(\d+)["']?\s*$/;

export function splitLines(text: string): string[] {
  return text.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
}

export function parseScript(text: string): ParsedScript {
  const lines = splitLines(text);
  const fences: number[] = [];
  lines.forEach((l, i) => {
    if (l === "---") fences.push(i);
  });
  const preamble = lines.slice(0, fences.length ? fences[0] : lines.length).join("\n");
  const sections: ScriptSection[] = [];
  for (let k = 0; k + 1 < fences.length; k += 2) {
    const open = fences[k];
    const close = fences[k + 1];
    const end = k + 2 < fences.length ? fences[k + 2] : lines.length;
    const frontLines = lines.slice(open + 1, close);
    let slide: number | null = null;
    for (const l of frontLines) {
      const m = SLIDE_LINE.exec(l);
      if (m) {
        slide = Number(m[1]);
        break;
      }
    }
    sections.push({
      slide,
      front: frontLines.join("\n"),
      body: lines.slice(close + 1, end).join("\n").trimEnd(),
      raw: lines.slice(open, end).join("\n"),
      line: open + 1,
    });
  }
  return { preamble, sections, unclosed: fences.length % 2 === 1 };
}

// "structural" when the draft changes anything but section bodies, else the changed bodies in order.
export function structuralChange(snapshotText: string, draftText: string): StructuralChange {
  const old = parseScript(snapshotText);
  const next = parseScript(draftText);
  if (next.unclosed || old.preamble !== next.preamble || old.sections.length !== next.sections.length) {
    return { structural: true };
  }
  const changed: { slide: number; body: string }[] = [];
  for (let i = 0; i < next.sections.length; i++) {
    const a = old.sections[i];
    const b = next.sections[i];
    if (b.slide === null || a.front !== b.front || a.slide !== b.slide) return { structural: true };
    if (a.body !== b.body) changed.push({ slide: b.slide, body: b.body });
  }
  return { structural: false, changed };
}
