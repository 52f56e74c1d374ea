// Where an element or action sits on the slide: the hover records, their labels and the
// focus targets of a slide.
import { canvasBox } from "@page/core.js";
import type { Translator } from "../i18n";
import type { ActionView, BoxTuple, ElementView, SlideView } from "../types";
import { shownTrigger } from "./trigger";

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface HoverRecord {
  key: string;
  bbox: Box | null;
  label: string;
}

export interface FocusTarget {
  name: string;
  element: ElementView;
}

const TEXT_LIMIT = 28;

// The box of an element or action, or null without one.
export function boxOf(b: BoxTuple | null | undefined): Box | null {
  if (!Array.isArray(b) || b.length !== 4 || !b.every((v) => Number.isFinite(v))) return null;
  return { x: b[0], y: b[1], w: b[2], h: b[3] };
}

// A box of the slide as fractions of its image: the slide drawn at `rect` ([x, y, w, h] canvas
// pixels, as the preview reads it) or over the whole canvas without one.
export function onImage(box: Box, rect: readonly number[] | null | undefined): Box {
  if (!rect) return box;
  const [x, y, w, h] = canvasBox([box.x, box.y, box.w, box.h], rect) as number[];
  return { x, y, w, h };
}

// The cell of a 3×3 grid that holds the box's centre: row letter then column letter.
export function regionCode(box: Box): string {
  const cy = box.y + box.h / 2;
  const cx = box.x + box.w / 2;
  const row = cy < 1 / 3 ? "t" : cy < 2 / 3 ? "m" : "b";
  const col = cx < 1 / 3 ? "l" : cx < 2 / 3 ? "c" : "r";
  return row + col;
}

// Share of the slide in whole percent, halves upward, at least 1.
export function areaPercent(box: Box): number {
  return Math.max(1, Math.floor(box.w * box.h * 100 + 0.5));
}

// White space collapsed and trimmed; longer than 28 UTF-16 code units is cut and gets "…".
export function textCut(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length > TEXT_LIMIT ? `${flat.slice(0, TEXT_LIMIT)}…` : flat;
}

// The label of an action type or motion kind; a type without one reads as a camera action.
export function motionText(t: Translator, kind: string | null): string {
  const key = `motion.${kind ?? "camera_overview"}`;
  return t.has(key) ? t.dyn(key) : t("motion.other");
}

// Cut to the text limit at the last blank when there is one past its first third, "…" after.
function nameCut(flat: string): string {
  if (flat.length <= TEXT_LIMIT) return flat;
  let cut = flat.slice(0, TEXT_LIMIT);
  if (/[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  const blank = flat[TEXT_LIMIT] === " " ? TEXT_LIMIT : cut.lastIndexOf(" ");
  if (blank > TEXT_LIMIT / 3) cut = cut.slice(0, blank);
  return `${cut.trimEnd()}…`;
}

const firstLine = (text: string) => text.split(/\r\n|[\n\r\v\f\u2028\u2029]/).find((line) => line.trim()) ?? "";

// The name a person reads for an element, never its internal alias or id: the first line of
// its text, trimmed and cut; without text its kind and its number among the slide's elements
// of that kind ("Picture 2").
export function elementName(t: Translator, element: ElementView, elements: readonly ElementView[]): string {
  const line = firstLine(element.text ?? "").replace(/\s+/g, " ").trim();
  if (line) return nameCut(line);
  const n = Math.max(1, elements.filter((e) => e.kind === element.kind).findIndex((e) => e.id === element.id) + 1);
  const key = `element.named.${element.kind}`;
  return t.has(key) ? t.dyn(key, { n }) : t("element.named.other", { n });
}

// The element's name, its kind when the name is its text, and where it sits.
export function elementLabel(t: Translator, element: ElementView, elements: readonly ElementView[]): string {
  const parts = [elementName(t, element, elements)];
  if (firstLine(element.text ?? "")) {
    const kindKey = `element.kind.${element.kind}`;
    parts.push(t.has(kindKey) ? t.dyn(kindKey) : element.kind);
  }
  const box = boxOf(element.bbox);
  if (box) {
    parts.push(t("element.where", { region: t.dyn(`region.${regionCode(box)}`), area: areaPercent(box) }));
  }
  return parts.join(" · ");
}

// `name` is the alias or id a focus directive uses for the element.
export function elementRecord(t: Translator, name: string, element: ElementView, elements: readonly ElementView[]): HoverRecord {
  return { key: `el:${name}`, bbox: boxOf(element.bbox), label: elementLabel(t, element, elements) };
}

// `spoken` is the slide's spoken text, where a cut trigger word is read whole.
export function actionLabel(t: Translator, index: number, action: ActionView, spoken = ""): string {
  let label = `${index + 1} · ${motionText(t, action.type)}`;
  if (action.trigger_word) label += ` · “${shownTrigger(action.trigger_word, action.occurrence, spoken)}”`;
  return label;
}

export function actionRecord(t: Translator, index: number, action: ActionView, spoken = ""): HoverRecord {
  return { key: `act:${index}`, bbox: boxOf(action.target_bbox), label: actionLabel(t, index, action, spoken) };
}

// Elements with an alias, a kind other than "shape" or text: one entry per alias, else the id.
export function focusTargets(slide: Pick<SlideView, "elements">): FocusTarget[] {
  const out: FocusTarget[] = [];
  for (const element of slide.elements ?? []) {
    const aliases = element.aliases ?? [];
    if (!aliases.length && element.kind === "shape" && !element.text) continue;
    if (aliases.length) for (const name of aliases) out.push({ name, element });
    else out.push({ name: element.id, element });
  }
  return out;
}
