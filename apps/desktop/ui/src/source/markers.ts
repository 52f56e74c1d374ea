// Which problems the source view shows and how they become editor markers.
import type { Text } from "@codemirror/state";
import type { Diagnostic } from "@codemirror/lint";
import type { Translator } from "../i18n";
import { diagnosticText, repairText } from "../i18n/findings";
import type { State } from "../store/context";
import type { Problem, RepairView } from "../types";

export interface Marker {
  line: number;
  severity: "error" | "warning" | "info";
  message: string;
}

// The last validation's or save's findings while a draft exists or while there are any,
// else the snapshot's own diagnostics.
export function shownProblems(state: Pick<State, "mdDraft" | "yamlDraft" | "sourceProblems" | "snapshot">): readonly Problem[] {
  const drafted = state.mdDraft !== null || state.yamlDraft !== null;
  if (drafted || state.sourceProblems.length) return state.sourceProblems;
  return state.snapshot?.diagnostics ?? [];
}

// Markers of one editor; with a translator their texts are in the UI language.
export function editorMarkers(
  problems: readonly Problem[],
  repairs: readonly RepairView[],
  editor: "story" | "storyboard",
  t?: Translator,
): Marker[] {
  const out: Marker[] = problems
    .filter((p) => p.source === editor)
    .map((p) => ({
      line: p.line,
      severity: p.severity === "warning" ? "warning" : "error",
      message: `${p.code}: ${t ? diagnosticText(t, p).text : p.message}`,
    }));
  if (editor === "storyboard") {
    for (const r of repairs) {
      if (typeof r.line !== "number") continue;
      out.push({ line: r.line, severity: "info", message: `${r.path ?? ""} ${t ? repairText(t, r).text : r.message}` });
    }
  }
  return out;
}

// The line number moved into the document: below 1 the first line, beyond the end the last.
export function clampLine(line: number, lines: number): number {
  if (!Number.isFinite(line) || line < 1) return 1;
  return Math.min(Math.floor(line), lines);
}

export function toDiagnostics(doc: Text, markers: readonly Marker[]): Diagnostic[] {
  return markers.map((m) => {
    const line = doc.line(clampLine(m.line, doc.lines));
    return { from: line.from, to: line.to, severity: m.severity, message: m.message };
  });
}
