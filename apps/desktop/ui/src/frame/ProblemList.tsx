// A list of problems: a head with severity, code and place (a link when the list can jump to
// the problem's line), then the diagnostic's label and its text in the UI language; the code
// and the stored message behind Details.
import { useT } from "../hooks";
import type { Translator } from "../i18n";
import { diagnosticFinding, diagnosticText, repairText } from "../i18n/findings";
import { TechDetails } from "./Details";

export type ProblemLike = {
  source?: string;
  code?: string;
  severity?: string;
  line?: number | null;
  slide?: number | null;
  message?: string;
};

// "story.md · Line 3 · Slide 2": the file, the line and, when known, the slide.
export function problemPlace(t: Translator, p: ProblemLike): string {
  const place = [p.source === "storyboard" ? "storyboard.yaml" : "story.md"];
  if (typeof p.line === "number") place.push(t("problem.line", { line: p.line }));
  if (typeof p.slide === "number") place.push(t("problem.slide", { slide: p.slide }));
  return place.join(" · ");
}

// The dictionary's label of the problem's wording, else of its code, followed by a full-width
// colon, or nothing.
export function problemLabel(t: Translator, p: ProblemLike): string {
  const own = diagnosticFinding(p.code, p.message)?.label;
  if (own && t.has(own)) return `${t.dyn(own)}：`;
  return p.code && t.has(`diag.${p.code}`) ? `${t.dyn(`diag.${p.code}`)}：` : "";
}

export function ProblemList({ problems, onJump }: { problems: readonly ProblemLike[]; onJump?: (p: ProblemLike) => void }) {
  const t = useT();
  if (!problems.length) return null;
  return (
    <ul class="problems">
      {problems.map((p, i) => {
        const severity = p.severity === "warning" ? "warning" : "error";
        const label = problemLabel(t, p);
        const { text, detail } = diagnosticText(t, p);
        return (
          <li key={i} class={`problem ${severity}`}>
            <button type="button" class="link problem-head" disabled={!onJump} onClick={() => onJump?.(p)}>
              <span class="tag">{t.dyn(`severity.${severity}`)}</span> <span class="muted">{problemPlace(t, p)}</span>
            </button>
            <div>
              {label && <strong>{label}</strong>}
              {text}
            </div>
            <TechDetails lines={[p.code ?? "", detail ?? ""]} />
          </li>
        );
      })}
    </ul>
  );
}

export type RepairLike = { message: string; path?: string | null; line?: number | null; slide?: number | null };

// A repair note in the UI language, with the stored note behind Details when it differs.
export function RepairNote({ note }: { note: RepairLike }) {
  const t = useT();
  const { text, detail } = repairText(t, note);
  return (
    <>
      {text}
      {detail && <TechDetails lines={[detail]} />}
    </>
  );
}
