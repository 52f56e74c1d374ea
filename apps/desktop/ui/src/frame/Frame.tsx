// The page frame: boot screen until the packs are ready, then the top bar, the pack chips, the
// banners, the main area (which scrolls on its own), the export's banners below it and the toast.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { BootScreen } from "../boot/BootScreen";
import { CardsView } from "../cards/CardsView";
import { PackChips } from "../boot/PackChips";
import { ExportBanner } from "../export/ExportBanner";
import { useBoot, useStore, useT } from "../hooks";
import { LOCALES, isLocale } from "../i18n";
import { LanguageBar, useTranslationNotice } from "../langs/LanguageBar";
import { PreviewHost } from "../preview/PreviewDialog";
import { SettingsPage } from "../settings/SettingsPage";
import { StartScreen } from "../start/StartScreen";
import { ConflictBanner, ErrorBanner, GenerationBanner, ReportBanner, UpdateBanner } from "./banners";
import { useKeptFocus } from "./focus";
import { SkipLinks } from "./SkipLinks";
import { ProjectBar } from "./ProjectBar";
import { resumeAfterRestart, tellWindow, type Restart } from "./restart";
import { RestartNotice } from "./RestartNotice";
import { SourceSlot } from "./SourceSlot";
import { Toast, type ToastMessage } from "./Toast";

export type OnToast = (text: string) => void;

function useToast(): [ToastMessage | null, OnToast, () => void] {
  const [message, setMessage] = useState<ToastMessage | null>(null);
  const serial = useRef(0);
  const show = useCallback((text: string) => setMessage({ text, serial: ++serial.current }), []);
  const clear = useCallback(() => setMessage(null), []);
  return [message, show, clear];
}

// What the store says once the shown project is left, as a toast.
function useLeftNotice(onToast: OnToast) {
  const store = useStore();
  const t = useT();
  const notice = store.s.leftNotice.value;
  useEffect(() => {
    if (!notice) return;
    onToast(t(notice.message_key));
    store.set({ leftNotice: null });
  }, [notice]);
}

// `restart`: this load follows the end of the window's web process (restart.ts).
export function Frame({ restart = null }: { restart?: Restart | null }) {
  const store = useStore();
  const boot = useBoot();
  const t = useT();
  const locale = store.s.locale.value;
  // onToast goes to the screens of the main area.
  const [toast, onToast, clearToast] = useToast();
  useTranslationNotice(onToast);
  useLeftNotice(onToast);
  useKeptFocus();
  const [demo, setDemo] = useState(false);
  const [settings, setSettings] = useState(false);
  const ready = boot.phase.value === "ready";
  const info = store.s.projectInfo.value;
  const snapshot = store.s.snapshot.value;
  const view = store.s.view.value;
  const selected = store.s.selected.value;
  // After a restart: whether the page is back where it was, and what the notice names.
  const resuming = useRef(restart !== null);
  const [settled, setSettled] = useState(restart === null);
  const [restarted, setRestarted] = useState<{ name: string | null } | null>(null);

  useEffect(() => {
    document.getElementById("boot-splash")?.remove();
  }, []);
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  useEffect(() => {
    if (!ready) return;
    if (!restart || !resuming.current) {
      void store.load();
      return;
    }
    resuming.current = false;
    void resumeAfterRestart(store, restart)
      .catch(() => null)
      .then((name) => {
        setRestarted({ name });
        setSettled(true);
      });
  }, [ready]);
  // The window learns what the page shows once it shows what it meant to.
  useEffect(() => {
    if (settled) tellWindow({ locale, project_path: info?.project_path ?? null, slide: info ? selected : null });
  }, [settled, locale, info, selected]);
  useEffect(() => {
    if (info) setDemo(false);
  }, [info]);

  if (!ready) {
    return <BootScreen />;
  }

  const workspace = !settings && (info !== null || demo);
  let main;
  if (settings) main = <SettingsPage onToast={onToast} onClose={() => setSettings(false)} />;
  else if (!workspace) main = <StartScreen onToast={onToast} onDemo={() => setDemo(true)} />;
  else {
    main = (
      <>
        <ProjectBar onBack={() => setDemo(false)} onToast={onToast} />
        {snapshot === null ? (
          <p class="loading">{t("status.loading")}</p>
        ) : view === "source" ? (
          <SourceSlot />
        ) : (
          <div class="workspace" data-view={view}>
            <CardsView onToast={onToast} />
          </div>
        )}
      </>
    );
  }

  return (
    <div class="frame">
      <header class="topbar">
        <span class="product">Tavrel</span>
        <SkipLinks workspace={workspace} />
        {demo && !info && snapshot && (
          <h1 class="demo-name">
            {snapshot.project_name} <span class="tag">{t("app.demoBadge")}</span>
          </h1>
        )}
        {workspace && (
          <div role="tablist" class="tabs">
            {(["cards", "source"] as const).map((v) => (
              <button key={v} type="button" role="tab" aria-selected={view === v} onClick={() => store.setView(v)}>
                {t(v === "cards" ? "view.cards" : "view.source")}
              </button>
            ))}
          </div>
        )}
        {workspace && <LanguageBar onToast={onToast} />}
        <span class="spacer" />
        <button type="button" onClick={() => setSettings((on) => !on)}>
          {settings ? t("settings.backMain") : t("settings.button")}
        </button>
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
      {workspace && <LanguageBar onToast={onToast} part="actions" />}
      <div class="banners">
        {restarted && <RestartNotice name={restarted.name} onClose={() => setRestarted(null)} />}
        <UpdateBanner onToast={onToast} />
        <ErrorBanner />
        <GenerationBanner />
        <ConflictBanner />
        <ReportBanner />
      </div>
      <main class="main-area">{main}</main>
      {/* Below the main area, in a room of its own: it covers nothing, and the project bar above
          keeps its place when it comes or goes. */}
      <ExportBanner onToast={onToast} />
      {workspace && <PreviewHost onToast={onToast} />}
      <Toast message={toast} onDone={clearToast} />
    </div>
  );
}
