// A labelled control of a card row: the label names the control alone.
import type { ComponentChildren } from "preact";

export function Field({ id, label, children }: { id: string; label: string; children: ComponentChildren }) {
  return (
    <span class="field">
      <label for={id}>{label}</label>
      {children}
    </span>
  );
}
