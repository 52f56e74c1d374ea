// A list of problems: severity, code, place, the diagnostic's label and the message.
import { useT } from "../hooks";
type ProblemLike = { source?: string; code?: string; severity?: string; line?: number | null; slide?: number | null; message?: string };

export function ProblemList({ problems }: { problems: readonly ProblemLike[] }) {
  const t = useT();
  if (!problems.length) return null;
  return (
    <ul class="problems">
      {problems.map((p, i) => {
        const severity = p.severity === "warning" ? "warning" : "error";
        const place = [p.source === "storyboard" ? "storyboard.yaml" : "story.md"];
        if (typeof p.line === "number") place.push(t("problem.line", { line: p.line }));
        if (typeof p.slide === "number") place.push(t("problem.slide", { slide: p.slide }));
        const label = p.code && t.has(`diag.${p.code}`) ? `${t.dyn(`diag.${p.code}`)}：` : "";
        return (
          <li key={i} class={`problem ${severity}`}>
            <span class="tag">{t.dyn(`severity.${severity}`)}</span> <code>{p.code}</code>{" "}
            <span class="muted">{place.join(" · ")}</span>
            <div>
              {label}
              {p.message}
            </div>
          </li>
        );
      })}
    </ul>
  );
}
