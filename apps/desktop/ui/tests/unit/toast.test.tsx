import { act, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toast, toastDuration, type ToastMessage } from "../../src/frame/Toast";

let show: (text: string) => void = () => {};
function Host() {
  const [message, setMessage] = useState<ToastMessage | null>(null);
  show = (text) => setMessage((m) => ({ text, serial: (m?.serial ?? 0) + 1 }));
  return <Toast message={message} onDone={() => setMessage(null)} />;
}

describe("toast", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [10, 2500],
    [27, 2500],
    [28, 2520],
    [50, 4500],
  ])("%i characters stay %i ms", (chars, ms) => {
    expect(toastDuration("x".repeat(chars))).toBe(ms);
    render(<Host />);
    act(() => show("x".repeat(chars)));
    act(() => void vi.advanceTimersByTime(ms - 1));
    expect(screen.getByRole("status").textContent).toBe("x".repeat(chars));
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("counts characters, not UTF-16 units", () => {
    expect(toastDuration("😀".repeat(30))).toBe(2700);
  });

  it("a new text replaces the old one and restarts the timer", () => {
    render(<Host />);
    act(() => show("first text"));
    act(() => void vi.advanceTimersByTime(2000));
    act(() => show("second one"));
    act(() => void vi.advanceTimersByTime(2000));
    expect(screen.getByRole("status").textContent).toBe("second one");
    act(() => void vi.advanceTimersByTime(500));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
