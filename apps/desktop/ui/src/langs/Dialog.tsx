// A modal dialog named by its title: takes the focus when it opens, keeps Tab inside, closes
// on Escape and on a click outside, and gives the focus back to where it came from. It fits the
// window: its title and buttons stay in view, and its body scrolls between them.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { useModalFocus } from "../frame/modal";
import { useScrolls } from "../frame/scroll";

let serial = 0;

export function Dialog({ title, onClose, children, footer }: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const id = useRef(`dialog-title-${++serial}`);
  const body = useRef<HTMLDivElement>(null);
  const scrolls = useScrolls(body);
  // Back to the control that opened the dialog, else to the language bar's select.
  useModalFocus(box, () => document.querySelector<HTMLElement>(".lang-bar select"));
  useEffect(() => {
    box.current?.focus();
  }, []);
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={id.current}
        tabIndex={-1}
        ref={box}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onClose();
          }
        }}
      >
        <h2 id={id.current}>{title}</h2>
        <div class="dialog-body" ref={body} tabIndex={scrolls ? 0 : undefined} role={scrolls ? "region" : undefined}
             aria-labelledby={scrolls ? id.current : undefined}>
          {children}
        </div>
        <div class="dialog-buttons">{footer}</div>
      </div>
    </div>
  );
}
