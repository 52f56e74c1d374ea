// Camera motion choices of a slide: the select's options and the highlight select's rules.
import type { MotionChoice } from "../store/cards";
import type { MotionView } from "../types";

export const MOTION_KINDS = ["zoom_and_highlight", "pan_and_zoom", "camera_overview"] as const;
export const HIGHLIGHTS = ["pulse_border_teal", "glow_amber", "shadow_focus"] as const;

export function motionValue(m: MotionView): string {
  return m.override ? m.override.kind : "auto";
}

// The effective kind shown in the "auto" option, or null for "…".
export function autoEffective(m: MotionView): string | null {
  return m.source === "auto" && m.effective !== null ? m.effective : null;
}

// What choosing a value of the motion select sends.
export function motionChoice(m: MotionView, value: string): MotionChoice | null {
  if (value === "auto") return null;
  const plain = value === "camera_overview" || value === "callout_arrow";
  return { kind: value, highlight: plain ? null : m.override?.highlight ?? null };
}

export function highlightShown(m: MotionView): boolean {
  return m.effective !== null && m.effective !== "callout_arrow" && m.effective !== "camera_overview";
}

export function highlightEnabled(m: MotionView, busy: boolean): boolean {
  return !busy && (m.effective === "zoom_and_highlight" || m.effective === "pan_and_zoom");
}

export function highlightValue(m: MotionView): string {
  return m.override?.highlight || m.highlight || "pulse_border_teal";
}

// What a change of the highlight select sends.
export function highlightChoice(m: MotionView, highlight: string): MotionChoice {
  const kind = m.override?.kind ?? (m.effective === "pan_and_zoom" ? "pan_and_zoom" : "zoom_and_highlight");
  return { kind, highlight };
}
