// Where an element or action sits on the slide: the hover records, their labels and the
// focus targets of a slide.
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

export function motionText(t: Translator, kind: string | null): string {
  return t.dyn(`motion.${kind ?? "camera_overview"}`);
}

export function elementLabel(t: Translator, name: string, element: ElementView): string {
  const parts = [name === element.id ? name : `${name} (${element.id})`];
  const kindKey = `element.kind.${element.kind}`;
  parts.push(t.has(kindKey) ? t.dyn(kindKey) : element.kind);
  const box = boxOf(element.bbox);
  if (box) {
    parts.push(t("element.where", { region: t.dyn(`region.${regionCode(box)}`), area: areaPercent(box) }));
  }
  if (element.text) parts.push(`“${textCut(element.text)}”`);
  return parts.join(" · ");
}

export function elementRecord(t: Translator, name: string, element: ElementView): HoverRecord {
  return { key: `el:${name}`, bbox: boxOf(element.bbox), label: elementLabel(t, name, element) };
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
