// The page frame: boot screen until the packs are ready, then the top bar, the pack chips,
// the main area and the toast.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { BootScreen } from "../boot/BootScreen";
import { PackChips } from "../boot/PackChips";
import { useBoot, useStore, useT } from "../hooks";
import { LOCALES, isLocale } from "../i18n";
import { Toast, type ToastMessage } from "./Toast";

export type OnToast = (text: string) => void;

function useToast(): [ToastMessage | null, OnToast, () => void] {
  const [message, setMessage] = useState<ToastMessage | null>(null);
  const serial = useRef(0);
  const show = useCallback((text: string) => setMessage({ text, serial: ++serial.current }), []);
  const clear = useCallback(() => setMessage(null), []);
  return [message, show, clear];
}

export function Frame() {
  const store = useStore();
  const boot = useBoot();
  const t = useT();
  const locale = store.s.locale.value;
  // onToast goes to the screens of the main area.
  const [toast, _onToast, clearToast] = useToast();

  useEffect(() => {
    document.getElementById("boot-splash")?.remove();
  }, []);
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);

  if (boot.phase.value !== "ready") {
    return <BootScreen />;
  }

  return (
    <div class="frame">
      <header class="topbar">
        <span class="product">Tavrel</span>
        <span class="spacer" />
        <label class="lang-select">
          <span>{t("lang.label")}</span>
          <select
            value={locale}
            onChange={(e) => {
              const value = (e.currentTarget as HTMLSelectElement).value;
              if (isLocale(value)) store.setLocale(value);
            }}
          >
            {LOCALES.map((l) => (
              <option key={l.id} value={l.id}>
                {l.name}
              </option>
            ))}
          </select>
        </label>
      </header>
      <PackChips />
      <main class="main-area" />
      <Toast message={toast} onDone={clearToast} />
    </div>
  );
}
