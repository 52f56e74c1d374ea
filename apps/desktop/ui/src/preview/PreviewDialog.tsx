// The preview dialog: head with the slide's position and navigation, the stage at the clock,
// the play controls, the action list and the window keys.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { motionText } from "../cards/hover";
import { displayTitle } from "../cards/title";
import { shownTrigger } from "../cards/trigger";
import { keepTabInside } from "../frame/modal";
import { useStore, useT } from "../hooks";
import { audioKey, neighbourOf, previewProjectOf, steppable, waitsForGeneration } from "../store/preview";
import type { Preview } from "../types";
import { formatClock, PreviewClock, windowFrames, type ClockState, type Media } from "./clock";
import { previewFrame } from "./project";
import { Stage } from "./Stage";
import "./preview.css";

// A new record builds a new dialog, so the clock starts again at 0.
const serials = new WeakMap<Preview, number>();
let nextSerial = 1;
function recordKey(record: Preview): number {
  let n = serials.get(record);
  if (n === undefined) {
    n = nextSerial++;
    serials.set(record, n);
  }
  return n;
}

// Where the focus goes when the dialog closes: the shown card's preview button, else the
// element that had it before the dialog opened.
function returnFocus(before: HTMLElement | null): void {
  const button = document.querySelector<HTMLButtonElement>(".slide-card .preview-button");
  if (button && !button.disabled) {
    button.focus();
    return;
  }
  if (before && before.isConnected) before.focus();
}

// The dialog while a preview record is held.
export function PreviewHost({ onToast }: { onToast: (text: string) => void }) {
  const record = useStore().s.preview.value;
  const before = useRef<HTMLElement | null>(null);
  const open = record !== null;
  useLayoutEffect(() => {
    if (open) {
      before.current = document.activeElement as HTMLElement | null;
      return;
    }
    if (before.current === null) return;
    const held = before.current;
    before.current = null;
    returnFocus(held);
  }, [open]);
  if (!record) return null;
  return <PreviewDialog key={recordKey(record)} record={record} onToast={onToast} />;
}

function isInput(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable;
}

export function PreviewDialog({ record, onToast }: { record: Preview; onToast: (text: string) => void }) {
  const store = useStore();
  const t = useT();
  const project = useMemo(() => previewProjectOf(record), [record]);
  const duration = project.timeline.duration_ms;
  const state = store.get();
  const audioSrc = record.audio_url || state.audioBySlide.get(audioKey(state.projectId, record.slide, record.lang)) || null;
  const audioRef = useRef<HTMLAudioElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const clockRef = useRef<PreviewClock | null>(null);
  const [clock, setClock] = useState<ClockState>({ clock: 0, playing: true, endedEarly: false, pendingSeek: null });

  const busy = store.s.busy.value;
  const g = store.s.generation.value;
  const snapshot = store.s.snapshot.value;
  const slides = steppable(store);
  const position = slides.indexOf(record.slide);
  const prev = neighbourOf(slides, record.slide, -1);
  const next = neighbourOf(slides, record.slide, 1);
  const waits = (n: number | null) => n !== null && waitsForGeneration(g, n);

  useEffect(() => {
    const c = new PreviewClock(duration, audioRef.current as Media | null, windowFrames(), setClock);
    clockRef.current = c;
    c.play();
    dialogRef.current?.focus();
    return () => c.dispose();
  }, []);

  // Read at key time, so the handler sees the current generation.
  const step = (direction: -1 | 1) => {
    const target = neighbourOf(steppable(store), record.slide, direction);
    if (target !== null && waitsForGeneration(store.get().generation, target)) {
      onToast(t("preview.pagePending"));
      return;
    }
    void store.previewStep(direction);
  };

  // Registered before the browser paints the dialog, so no key pressed once it shows is lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const dialog = dialogRef.current;
      if (e.key === "Tab" && dialog) {
        // Tab and Shift+Tab go round the dialog's own controls.
        keepTabInside(dialog, e);
      } else if (e.key === "Escape") {
        store.closePreview();
      } else if (e.key === " " || e.code === "Space") {
        e.preventDefault();
        clockRef.current?.toggle();
      } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && !isInput(e.target)) {
        e.preventDefault();
        step(e.key === "ArrowLeft" ? -1 : 1);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const frame = previewFrame(project, clock.clock);
  const view = snapshot?.slides.find((v) => v.slide === record.slide);
  // A slide with nothing to speak plays its silent track: no voice to speak of.
  const silent = view !== undefined && (!view.has_section || !(view.spoken_text ?? "").trim());
  const thumbs = store.s.thumbs.value;
  const titleId = `preview-title-${record.slide}`;
  const arrow = (n: number | null, glyph: string) => ({
    disabled: busy || n === null || waits(n),
    title: waits(n) ? t("preview.pagePending") : glyph,
  });

  return (
    <div class="preview-overlay" onClick={(e) => e.target === e.currentTarget && store.closePreview()}>
      <div class="preview-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} ref={dialogRef}>
        {/* A div: a header here would be a second banner of the page. */}
        <div class="preview-head">
          <h2 id={titleId}>{t("preview.title", { slide: record.slide, lang: t.dyn(`langName.${record.lang}`) })}</h2>
          {view?.title && <span class="preview-slide-title">{displayTitle(view.title)}</span>}
          <span class="preview-tags">
            {record.estimated && <span class="tag warning">{t("preview.estimated")}</span>}
            {silent ? (
              <span class="tag">{t("preview.silent")}</span>
            ) : audioSrc ? (
              <span class="tag">{t("preview.voiced")}</span>
            ) : (
              <span class="tag warning">{t("preview.noVoice")}</span>
            )}
            {project.subtitles && <span class="tag">{t("project.subtitles")}</span>}
          </span>
          <nav class="preview-nav">
            <button type="button" {...arrow(prev, "←")} onClick={() => step(-1)}>
              ‹ {t("preview.prev")}
            </button>
            <span class="preview-position">
              {position + 1} / {slides.length}
            </span>
            <button type="button" {...arrow(next, "→")} onClick={() => step(1)}>
              {t("preview.next")} ›
            </button>
            <button type="button" onClick={() => store.closePreview()}>
              {t("action.close")}
            </button>
          </nav>
        </div>
        <Stage
          view={frame.view}
          lang={record.lang}
          subtitles={project.subtitles}
          tokens={record.template}
          imageOf={(i) => thumbs.get(project.slides[i])}
        />
        {audioSrc && <audio ref={audioRef} src={audioSrc} preload="auto" />}
        <div class="preview-controls">
          <button type="button" class="primary" aria-label={clock.playing ? t("preview.pause") : t("preview.play")}
                  onClick={() => clockRef.current?.toggle()}>
            {clock.playing ? "❚❚" : "▶"}
          </button>
          <input type="range" min={0} max={duration} step={10} value={Math.round(clock.clock)} aria-label={t("preview.seek")}
                 onInput={(e) => clockRef.current?.seek(Number((e.currentTarget as HTMLInputElement).value))} />
          <span class="preview-clock">
            {formatClock(clock.clock)} / {formatClock(duration)}
          </span>
        </div>
        {record.actions.length > 0 && (
          <section class="preview-actions">
            <h3>{t("preview.actions")}</h3>
            <ol>
              {record.actions.map((a, i) => (
                <li key={i} class={a.action_index === frame.activeAction ? "active" : undefined}>
                  <a href="#" aria-current={a.action_index === frame.activeAction ? "true" : undefined}
                     onClick={(e) => {
                       e.preventDefault();
                       clockRef.current?.seek(a.start_ms);
                     }}>
                    {motionText(t, a.type)}
                    {a.trigger_word ? ` “${shownTrigger(a.trigger_word, view?.actions?.[a.action_index]?.occurrence ?? 0, view?.spoken_text ?? "")}”` : ""} {formatClock(a.start_ms)}–{formatClock(a.end_ms)}
                  </a>
                </li>
              ))}
            </ol>
          </section>
        )}
        {waits(next) && <p class="warning">{t("preview.pagePending")}</p>}
        <p class="muted preview-note">{t("preview.note")}</p>
      </div>
    </div>
  );
}
