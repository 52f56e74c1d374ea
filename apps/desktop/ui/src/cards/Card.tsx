// The card of the selected slide: image with action boxes, hover label, focus chips, head,
// motion, voice, transition, narration with autosave, spoken text, actions and problems.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { JaVoiceGet, MODEL_NOT_THERE, PackGet, useLlmPack } from "../boot/PackGet";
import { NarrationEditor } from "../editor/NarrationEditor";
import { ProblemList } from "../frame/ProblemList";
import { useStore, useT } from "../hooks";
import type { ElementView, SlideView } from "../types";
import { actionRecord, boxOf, elementName, elementRecord, focusTargets, motionText, type HoverRecord } from "./hover";
import { MotionRow } from "./MotionRow";
import { SlideImage } from "./SlideImage";
import { displayTitle } from "./title";
import { TransitionRow } from "./TransitionRow";
import { shownTrigger } from "./trigger";
import { VoiceSection } from "./VoiceSection";

export const AUTOSAVE_MS = 600;

const STALE_TEXT = {
  narration: "status.needsRegenerate",
  voice: "status.voiceChanged",
  audio: "status.audioStale",
} as const;

const keepFocus = (e: MouseEvent) => e.preventDefault();

export function Card({ view, onToast }: { view: SlideView; onToast: (text: string) => void }) {
  const t = useT();
  const store = useStore();
  const n = view.slide;
  const field = useRef<HTMLTextAreaElement | null>(null);
  const [hover, setHoverState] = useState<HoverRecord | null>(null);
  const [composing, setComposing] = useState(false);
  const setHover = (r: HoverRecord | null) => setHoverState((held) => ((held?.key ?? null) === (r?.key ?? null) ? held : r));

  const draft = store.s.drafts.value.get(n);
  const busy = store.s.busy.value;
  const staleReason = store.s.voiceStale.value.get(n);
  const stale = staleReason !== undefined;
  const previewing = store.s.previewingSlide.value === n;
  const g = store.s.generation.value;
  const waiting = g.running && !g.done.includes(n);
  const undoStack = store.s.undoStack.value.get(n) ?? [];
  const saveErrors = store.s.slideErrors.value.get(n) ?? [];
  const snapshot = store.s.snapshot.value;
  // What the core keeps of the draft's origin; during a run, what its events said.
  const textDraft = snapshot?.text_drafts?.[String(n)] ?? g.textDrafts.find((d) => d.slide === n)?.message_key;
  const llm = useLlmPack();
  const info = store.s.projectInfo.value;
  const catalog = store.s.voiceCatalog.value;
  const thumb = store.s.thumbs.value.get(n) ?? null;
  const thumbRect = store.s.thumbRects.value.get(n) ?? null;
  const activeLang = snapshot?.active_lang ?? "";
  const first = (snapshot?.slides ?? []).find((s) => s.has_section)?.slide === n;

  const text = draft ?? view.body;
  const dirty = draft !== undefined && draft !== view.body;
  // The core refused this very text: it is not saved and not sent again until it changes.
  const refused = dirty && store.s.refusedDrafts.value.get(n) === draft;
  const targets = useMemo(() => focusTargets(view), [view.elements]);
  const describe = (name: string, element: ElementView) => elementRecord(t, name, element, view.elements ?? []);

  // Saves 600 ms after the last change, never while busy or composing.
  useEffect(() => {
    if (!dirty || refused || busy || composing) return;
    const id = setTimeout(() => void store.saveSlide(n), AUTOSAVE_MS);
    return () => clearTimeout(id);
  }, [draft, view.body, busy, composing, n, refused]);

  const insertFocus = (name: string) => {
    const el = field.current;
    const shown = store.get().drafts.get(n) ?? view.body;
    const at = el ? el.selectionStart : shown.length;
    const keep = el ? [el.selectionStart, el.selectionEnd] : null;
    store.setDraft(n, shown.slice(0, at) + `[focus: ${name}] ` + shown.slice(at));
    requestAnimationFrame(() => {
      const now = field.current;
      if (!now) return;
      now.focus();
      if (keep) now.setSelectionRange(keep[0], keep[1]);
    });
  };

  const undo = () => {
    if (dirty) store.setDraft(n, view.body);
    else void store.undoSlide(n);
  };

  const primary = dirty || stale;
  let caption;
  if (previewing) caption = <><span class="spinner" aria-hidden="true" /> {t("status.generating")}</>;
  else if (waiting) caption = <><span class="spinner" aria-hidden="true" /> {t("status.waiting")}</>;
  else caption = `▶ ${primary ? t("action.regenerate") : t("action.preview")}`;

  const langCode = activeLang || view.lang || "zh";
  const problems = [...saveErrors, ...(view.diagnostics ?? [])];
  const fieldId = `narration-${n}`;
  const readOnly = previewing || waiting;
  const title = displayTitle(view.title ?? "") || t("card.untitled");

  return (
    <article class="slide-card" aria-label={t("card.slide", { slide: n })}>
      <div class="card-left">
        <SlideImage thumb={thumb} rect={thumbRect} actions={view.actions ?? []} hover={hover} spoken={view.spoken_text} />
        <p class="hover-label">{hover ? hover.label : t("card.hoverHint")}</p>
        {view.has_section && targets.length > 0 && (
          // A named group of buttons: a heading here would come before the card's title.
          <div class="focus-chips" role="group" aria-labelledby={`${fieldId}-targets`}>
            <span class="focus-chips-title" id={`${fieldId}-targets`}>{t("card.focusTargets")}</span>
            {targets.map((target) => {
              const record = describe(target.name, target.element);
              return (
                <button
                  key={record.key}
                  type="button"
                  class="focus-chip"
                  title={record.label}
                  onMouseDown={keepFocus}
                  onMouseEnter={() => setHover(record)}
                  onMouseLeave={() => setHover(null)}
                  onFocus={() => setHover(record)}
                  onBlur={() => setHover(null)}
                  onClick={() => insertFocus(target.name)}
                >
                  {elementName(t, target.element, view.elements ?? [])}
                </button>
              );
            })}
          </div>
        )}
      </div>
      <div class="card-right">
        <header class="card-head">
          <span class="muted">{t("card.slide", { slide: n })}</span>
          <h2>{title}</h2>
          <button
            type="button"
            class={primary ? "primary preview-button" : "preview-button"}
            disabled={busy || previewing || waiting || !view.has_section}
            onMouseDown={keepFocus}
            onClick={() => void store.openPreview(n)}
          >
            {caption}
          </button>
        </header>
        {textDraft && !undoStack.length && (
          <div class="text-draft-note">
            <p class="warning text-draft">
              {t("card.textDraft")} {t.dyn(textDraft)}
            </p>
            {llm && MODEL_NOT_THERE.includes(textDraft) && <PackGet id={llm.id} compact />}
            {!g.running && (
              <button type="button" disabled={busy} onClick={() => void store.generateProject([n])}>
                {t("generation.redraft")}
              </button>
            )}
          </div>
        )}
        {view.needs_translation && (
          <p class="warning">{t("card.needsTranslation", { lang: t.dyn(`langName.${langCode}`) })}</p>
        )}
        <MotionRow view={view} />
        {view.has_section && info && catalog && activeLang && (
          <VoiceSection slide={n} catalog={catalog} lang={activeLang} onToast={onToast} />
        )}
        {view.has_section && activeLang === "ja" && <JaVoiceGet compact />}
        <TransitionRow view={view} first={first} />
        {view.motion?.source === "yaml" && <p class="hint">{t("motion.yamlOverride")}</p>}
        {view.has_section && !view.motion?.can_focus && <p class="hint">{t("motion.noTarget")}</p>}
        {view.has_section ? (
          <div class="narration">
            <label for={fieldId} id={`${fieldId}-label`} class="field-label">{t("card.narration")}</label>
            <NarrationEditor
              slide={n}
              text={text}
              field={field}
              id={fieldId}
              labelId={`${fieldId}-label`}
              readOnly={readOnly}
              targets={targets}
              slideLang={view.lang || undefined}
              onChange={(value) => store.setDraft(n, value)}
              onLeave={() => {
                if (!refused) void store.saveSlide(n);
              }}
              onComposing={setComposing}
              onHover={setHover}
              describe={describe}
            />
            <div class="status-line">
              <span class="hint">{t("card.narrationHint")}</span>
              <span class="state">
                {refused ? t("status.notSaved") : dirty ? t("status.autoSaving") : waiting ? t("status.waiting") : stale ? t(STALE_TEXT[staleReason]) : ""}
              </span>
              <button type="button" disabled={busy || (!dirty && undoStack.length === 0)} onMouseDown={keepFocus} onClick={undo}>
                {t("action.undo")}
              </button>
            </div>
            <h3>{t("card.spoken")}</h3>
            <p class="spoken">{view.spoken_text}</p>
          </div>
        ) : (
          <p class="hint">{t("card.silent")}</p>
        )}
        <h3>{t("card.actions")}</h3>
        <ol class="actions">
          {(view.actions ?? []).map((a, i) => (
            <li
              key={i}
              onMouseEnter={boxOf(a.target_bbox) ? () => setHover(actionRecord(t, i, a, view.spoken_text)) : undefined}
              onMouseLeave={boxOf(a.target_bbox) ? () => setHover(null) : undefined}
            >
              <span class="tag">{motionText(t, a.type)}</span>
              {a.trigger_word ? ` “${shownTrigger(a.trigger_word, a.occurrence, view.spoken_text ?? "")}”` : ""}
              {a.occurrence > 0 ? ` ×${a.occurrence}` : ""} {a.duration_ms} ms
              {a.degraded && <span class="tag warn"> {t("card.degraded")}</span>}
            </li>
          ))}
        </ol>
        <h3>{t("card.problems")}</h3>
        {problems.length ? <ProblemList problems={problems} /> : <p class="muted">{t("card.noProblems")}</p>}
      </div>
    </article>
  );
}
