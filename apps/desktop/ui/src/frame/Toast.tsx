// The one toast: a status line near the bottom, removed after a time that grows with its length.
import { useEffect } from "preact/hooks";

export function toastDuration(text: string): number {
  return Math.max(2500, 90 * [...text].length);
}

export interface ToastMessage {
  text: string;
  serial: number;
}

// Shows `message` until its time is up, then calls onDone; a new message restarts the timer.
export function Toast({ message, onDone }: { message: ToastMessage | null; onDone: () => void }) {
  useEffect(() => {
    if (!message) return;
    const timer = setTimeout(onDone, toastDuration(message.text));
    return () => clearTimeout(timer);
  }, [message]);
  if (!message) return null;
  return (
    <div class="toast" role="status">
      {message.text}
    </div>
  );
}
