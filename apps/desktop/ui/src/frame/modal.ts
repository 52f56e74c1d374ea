// Keyboard rules every modal follows: Tab and Shift+Tab go round its own controls, and the
// focus goes back to the control that opened it when it closes.
import type { RefObject } from "preact";
import { useLayoutEffect } from "preact/hooks";

// The elements Tab moves between inside `root`, in document order.
export function tabbables(root: HTMLElement): HTMLElement[] {
  const all = root.querySelectorAll<HTMLElement>(
    "a[href], button, input, select, textarea, summary, audio[controls], [tabindex]:not([tabindex='-1'])",
  );
  return [...all].filter((el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
}

// Moves the focus for a Tab key inside `root` when the browser would take it out (or it is
// outside already); other keys are left alone.
export function keepTabInside(root: HTMLElement, e: KeyboardEvent): void {
  if (e.key !== "Tab") return;
  const inside = tabbables(root);
  const active = document.activeElement as HTMLElement | null;
  const at = active ? inside.indexOf(active) : -1;
  if (!inside.length) {
    e.preventDefault();
    root.focus();
  } else if (at < 0 && !(active && root.contains(active) && active !== root)) {
    e.preventDefault();
    (e.shiftKey ? inside[inside.length - 1] : inside[0]).focus();
  } else if (e.shiftKey && at === 0) {
    e.preventDefault();
    inside[inside.length - 1].focus();
  } else if (!e.shiftKey && at === inside.length - 1) {
    e.preventDefault();
    inside[0].focus();
  }
}

// For the life of the calling modal: Tab stays in `box`; on close the focus returns to the
// element that had it when the modal opened, else to what `fallback` finds.
export function useModalFocus(box: RefObject<HTMLElement | null>, fallback?: () => HTMLElement | null): void {
  useLayoutEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const onKey = (e: KeyboardEvent) => {
      if (box.current) keepTabInside(box.current, e);
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      const back = opener && opener !== document.body && opener.isConnected ? opener : fallback?.() ?? null;
      // After the modal's own nodes are gone, so nothing inside it takes the focus back.
      queueMicrotask(() => {
        if (back?.isConnected) back.focus();
      });
    };
  }, []);
}
