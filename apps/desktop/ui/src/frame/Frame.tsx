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
import { keepAddress, resume, tellWindow, type Address } from "./restart";
import { NotOpenNotice, RestartNotice } from "./RestartNotice";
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

// `address`: where this load's address says the page was (restart.ts).
export function Frame({ address = { restarted: false } }: { address?: Address }) {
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
  // Coming back to the address's project, or after a restart: whether the page is back where it
  // was, and what the notices name.
  const returning = address.restarted || address.project !== undefined;
  const resuming = useRef(returning);
  const [settled, setSettled] = useState(!returning);
  const [restarted, setRestarted] = useState<{ name: string | null } | null>(null);
  const [notOpen, setNotOpen] = useState<string | null>(null);

  useEffect(() => {
    document.getElementById("boot-splash")?.remove();
  }, []);
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  useEffect(() => {
    if (!ready) return;
    if (!resuming.current) {
      void store.load();
      return;
    }
    resuming.current = false;
    void resume(store, address)
      .catch(() => null)
      .then((back) => {
        if (address.restarted) setRestarted({ name: back && "name" in back ? back.name : null });
        if (back && "notOpen" in back) setNotOpen(back.notOpen);
        setSettled(true);
      });
  }, [ready]);
  // The window and the address learn what the page shows once it shows what it meant to.
  useEffect(() => {
    if (!settled) return;
    tellWindow({ locale, project_path: info?.project_path ?? null, slide: info ? selected : null });
    keepAddress(window.location, window.history, info ? { project: info.project_path, slide: selected } : {});
  }, [settled, locale, info, selected]);
  useEffect(() => {
    if (!info) return;
    setDemo(false);
    setNotOpen(null);
  }, [info]);

  if (!ready) {
    return <BootScreen />;
  }

  const workspace = !settings && (info !== null || demo);
  let main;
  if (settings) main = <SettingsPage onToast={onToast} onClose={() => setSettings(false)} />;
  else if (!workspace && !settled) main = <p class="loading">{t("status.loading")}</p>;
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
        {notOpen !== null && <NotOpenNotice path={notOpen} onClose={() => setNotOpen(null)} />}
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
