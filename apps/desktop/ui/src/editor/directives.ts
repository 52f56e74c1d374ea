// Directive completion: the context around the caret, the menu's entries, their ranking and
// what applying one does to the text.
import type { ElementView } from "../types";
import type { FocusTarget } from "../cards/hover";

export const OPENERS = ["[", "【", "［"] as const;
const CLOSERS = ["]", "】", "］"];
const QUERY_LIMIT = 40;
const LANGS = ["zh", "ja", "en"] as const;

export type EntryKind = "focus" | "pause" | "emph" | "speed" | "say" | "break" | "lang";

export interface Entry {
  key: string;
  kind: EntryKind;
  label: string;
  insert: string;
  select?: [number, number];
  name?: string;
  element?: ElementView;
}

export interface CompletionContext {
  start: number;
  query: string;
}

function lastOpener(text: string, before: number): number {
  let at = -1;
  for (const o of OPENERS) at = Math.max(at, text.lastIndexOf(o, before - 1));
  return at;
}

// The bracket and the query before a collapsed caret, or null.
export function findContext(text: string, selStart: number, selEnd: number): CompletionContext | null {
  if (selStart !== selEnd) return null;
  const caret = selStart;
  if (caret <= 0) return null;
  const lineStart = text.lastIndexOf("\n", caret - 1) + 1;
  const start = lastOpener(text, caret);
  if (start < lineStart) return null;
  if (start > 0 && text[start - 1] === "\\") return null;
  const query = text.slice(start + 1, caret);
  if (query.length > QUERY_LIMIT || CLOSERS.some((c) => query.includes(c))) return null;
  return { start, query };
}

export function menuEntries(targets: readonly FocusTarget[], slideLang: string | undefined): Entry[] {
  const out: Entry[] = targets.map((t, i) => ({
    key: `focus:${i}:${t.name}`,
    kind: "focus",
    label: `focus: ${t.name}`,
    insert: `[focus: ${t.name}] `,
    name: t.name,
    element: t.element,
  }));
  out.push(
    { key: "pause", kind: "pause", label: "pause: 0.4s", insert: "[pause: 0.4s]", select: [8, 11] },
    { key: "emph", kind: "emph", label: "emph … /emph", insert: "[emph][/emph]", select: [6, 6] },
    { key: "speed", kind: "speed", label: "speed: 0.9", insert: "[speed: 0.9]", select: [8, 11] },
    { key: "say", kind: "say", label: "say: …", insert: "[say: reading]", select: [6, 13] },
    { key: "break", kind: "break", label: "break", insert: "[break]" },
  );
  const own = slideLang || "zh";
  for (const code of LANGS) {
    if (code !== own) out.push({ key: `lang:${code}`, kind: "lang", label: `lang: ${code}`, insert: `[lang: ${code}]` });
  }
  return out;
}

const norm = (s: string) => s.toLowerCase().replace(/\s+/g, "");

// Entries whose label starts with the query, then those whose label or element text holds it.
export function rankEntries(entries: readonly Entry[], query: string): Entry[] {
  const q = norm(query);
  if (!q) return [...entries];
  const first = entries.filter((e) => norm(e.label).startsWith(q));
  const rest = entries.filter(
    (e) => !first.includes(e) && (norm(e.label).includes(q) || (e.element ? norm(e.element.text ?? "").includes(q) : false)),
  );
  return [...first, ...rest];
}

export interface Applied {
  text: string;
  selection: [number, number];
}

// The text with the entry put in place of the bracket and query (through an existing "]"
// on the caret's line), and the selection to set.
export function applyEntry(text: string, ctx: CompletionContext, caret: number, entry: Entry): Applied {
  let end = caret;
  for (let i = caret; i < text.length; i++) {
    const c = text[i];
    if (c === "\n" || (OPENERS as readonly string[]).includes(c)) break;
    if (c === "]") {
      end = i + 1;
      break;
    }
  }
  let insert = entry.insert;
  if (insert.endsWith(" ") && /^\s/.test(text.slice(end))) insert = insert.slice(0, -1);
  const out = text.slice(0, ctx.start) + insert + text.slice(end);
  const [a, b] = entry.select ?? [insert.length, insert.length];
  const clamp = (n: number) => ctx.start + Math.min(n, insert.length);
  return { text: out, selection: [clamp(a), clamp(b)] };
}
