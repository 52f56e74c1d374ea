// The technical part of a reason: the code, the message key and the core's own text, folded
// behind "Details" for a bug report, never the line a person reads.
import type { ComponentChildren } from "preact";
import { useT } from "../hooks";
import type { Translator } from "../i18n";

export interface TechRecord {
  code?: string | null;
  message_key?: string | null;
  detail?: string | null;
}

// "E204 error.project.draft_failed", the detail, then the technical hint the dictionary holds
// for the key (a setting that names a helper's path, say); blank parts left out.
export function techLines(r: TechRecord, t?: Translator): string[] {
  const hint = t && r.message_key && t.has(`tech.${r.message_key}`) ? t.dyn(`tech.${r.message_key}`) : "";
  return [[r.code, r.message_key].filter(Boolean).join(" "), r.detail ?? "", hint].filter((line) => line.trim() !== "");
}

// Nothing without lines or children.
export function TechDetails({ lines = [], children }: { lines?: readonly string[]; children?: ComponentChildren }) {
  const t = useT();
  const shown = lines.filter((line) => line.trim() !== "");
  if (!shown.length && !children) return null;
  return (
    <details class="tech-details">
      <summary>{t("action.details")}</summary>
      {shown.length > 0 && <pre class="detail">{shown.join("\n")}</pre>}
      {children}
    </details>
  );
}
