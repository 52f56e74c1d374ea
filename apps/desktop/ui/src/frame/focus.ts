// Keeps the keyboard focus through the store's busy spells: a control the browser took the focus
// from while it was disabled gets it back; when a generation run has ended and that control is
// gone (the start screen's button, a card built again), the selected slide of the list has it.
import { useEffect, useRef } from "preact/hooks";
import { useStore } from "../hooks";

function usable(el: HTMLElement | null): el is HTMLElement {
  return !!el && el.isConnected && !(el as HTMLButtonElement).disabled;
}

function selectedSlide(): HTMLElement | null {
  return document.querySelector<HTMLElement>('.slide-list .slide-item[aria-current="true"]')
    ?? document.querySelector<HTMLElement>(".slide-list .slide-item");
}

export function useKeptFocus(): void {
  const store = useStore();
  const busy = store.s.busy.value;
  const running = store.s.generation.value.running;
  // The element that last had the focus; none once a press lands where nothing takes it.
  const last = useRef<HTMLElement | null>(null);
  const wasRunning = useRef(running);
  const ended = useRef(false);

  useEffect(() => {
    const focused = (e: FocusEvent) => {
      last.current = e.target instanceof HTMLElement ? e.target : null;
    };
    const pressed = () => {
      last.current = null;
    };
    document.addEventListener("focusin", focused);
    document.addEventListener("pointerdown", pressed, true);
    return () => {
      document.removeEventListener("focusin", focused);
      document.removeEventListener("pointerdown", pressed, true);
    };
  }, []);

  useEffect(() => {
    if (wasRunning.current && !running) ended.current = true;
    wasRunning.current = running;
    if (busy) return;
    const afterRun = ended.current;
    ended.current = false;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    if (usable(last.current)) last.current.focus({ preventScroll: true });
    else if (afterRun) selectedSlide()?.focus({ preventScroll: true });
  }, [busy, running]);
}
