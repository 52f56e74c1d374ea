// Links at the start of the page, shown once focused, that take the focus straight to the main
// actions: the export button, the export's result and the selected slide's narration.
import { useStore, useT } from "../hooks";
import type { MessageKey } from "../i18n";

export const EXPORT_ACTION_ID = "export-action";
export const EXPORT_DOCK_ID = "export-dock";

// The element itself when it takes the focus, else the first control inside it.
export function focusTarget(id: string): HTMLElement | null {
  const el = document.getElementById(id);
  if (!el) return null;
  if (el.matches("button, textarea, select, input, a[href], [tabindex]")) return el;
  return el.querySelector<HTMLElement>("button:not([disabled]), textarea, select, input, a[href], [tabindex]");
}

export function SkipLinks({ workspace }: { workspace: boolean }) {
  const t = useT();
  const s = useStore().s;
  if (!workspace) return null;
  const failure = s.exportFailure.value;
  const dock = !s.exporting.value && (s.exportResult.value !== null || (failure !== null && failure.projectId === s.projectId.value));
  const slides = s.snapshot.value?.slides ?? [];
  const card = slides.find((v) => v.slide === s.selected.value) ?? slides[0];
  const links: { id: string; key: MessageKey }[] = [{ id: EXPORT_ACTION_ID, key: "skip.export" }];
  if (dock) links.push({ id: EXPORT_DOCK_ID, key: "skip.result" });
  if (s.view.value === "cards" && card?.has_section) links.push({ id: `narration-${card.slide}`, key: "skip.narration" });
  return (
    <nav class="skip-links" aria-label={t("skip.label")}>
      {links.map((l) => (
        <a
          key={l.id}
          href={`#${l.id}`}
          onClick={(e) => {
            e.preventDefault();
            focusTarget(l.id)?.focus();
          }}
        >
          {t(l.key)}
        </a>
      ))}
    </nav>
  );
}
