// A modal dialog named by its title: takes the focus when it opens, closes on Escape and on
// a click outside, and gives the focus back to where it came from.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

let serial = 0;

export function Dialog({ title, onClose, children, footer }: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const id = useRef(`dialog-title-${++serial}`);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    box.current?.focus();
    return () => {
      // Back to the control of the bar that opened the dialog, else to the bar's select.
      const back = opener?.isConnected && opener.closest(".lang-bar") ? opener : document.querySelector<HTMLElement>(".lang-bar select");
      back?.focus();
    };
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
        <div class="dialog-body">{children}</div>
        <div class="dialog-buttons">{footer}</div>
      </div>
    </div>
  );
}
