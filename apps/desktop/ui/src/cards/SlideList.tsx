// The list of every slide: number, thumbnail, title and badges; each item reads only its
// own slide's slices of the store.
import { useComputed } from "@preact/signals";
import { memo } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";
import { useStore, useT } from "../hooks";
import type { SlideView } from "../types";
import { motionText } from "./hover";
import { smallThumb } from "./thumbs";
import { displayTitle } from "./title";

interface ItemProps {
  slide: number;
  title: string;
  untranslated: boolean;
  motion: string | null;
  errors: number;
  others: number;
}

export function itemProps(view: SlideView): ItemProps {
  const diagnostics = view.diagnostics ?? [];
  const errors = diagnostics.filter((d) => d.severity === "error").length;
  return {
    slide: view.slide,
    title: view.title ?? "",
    untranslated: !!view.needs_translation,
    motion: view.motion && view.motion.source !== "auto" ? view.motion.effective ?? "camera_overview" : null,
    errors,
    others: diagnostics.length - errors,
  };
}

// One observer for every thumbnail: a picture gets its source when it nears the list's view.
let observer: IntersectionObserver | null = null;
const onVisible = new WeakMap<Element, () => void>();

function observe(el: Element, show: () => void): () => void {
  if (typeof IntersectionObserver === "undefined") {
    show();
    return () => {};
  }
  observer ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        observer!.unobserve(e.target);
        onVisible.get(e.target)?.();
        onVisible.delete(e.target);
      }
    },
    { rootMargin: "300px 0px" },
  );
  onVisible.set(el, show);
  observer.observe(el);
  return () => {
    observer?.unobserve(el);
    onVisible.delete(el);
  };
}

// The picture of an item: a placeholder until it nears the view, then a small copy made off
// the main thread (the data URL itself where that fails).
function Thumb({ src }: { src: string | null }) {
  const ref = useRef<HTMLSpanElement | null>(null);
  const [near, setNear] = useState(false);
  const [shown, setShown] = useState<string | null>(null);
  useEffect(() => (ref.current && !near ? observe(ref.current, () => setNear(true)) : undefined), [near]);
  useEffect(() => {
    if (!src || !near) return;
    const leave = new AbortController();
    void smallThumb(src, leave.signal).then((small) => {
      if (!leave.signal.aborted) setShown(small ?? src);
    });
    return () => {
      leave.abort();
      setShown(null);
    };
  }, [src, near]);
  if (shown) return <img class="slide-thumb" src={shown} alt="" decoding="async" width={96} height={54} />;
  return <span ref={ref} class="slide-thumb placeholder" />;
}

const SlideItem = memo(function SlideItem(p: ItemProps) {
  const t = useT();
  const store = useStore();
  const n = p.slide;
  const selected = useComputed(() => store.s.selected.value === n).value;
  const thumb = useComputed(() => store.s.thumbs.value.get(n) ?? null).value;
  const drafted = useComputed(() => store.s.drafts.value.has(n)).value;
  const progress = useComputed(() => {
    const g = store.s.generation.value;
    if (g.current === n) return "current";
    if (g.running && !g.done.includes(n)) return "pending";
    return null;
  }).value;
  const title = displayTitle(p.title) || t("card.untitled");
  return (
    <li>
      <button
        type="button"
        class={selected ? "slide-item selected" : "slide-item"}
        aria-current={selected ? "true" : undefined}
        onClick={() => store.select(n)}
      >
        <span class="slide-num">{n}</span>
        <Thumb src={thumb} />
        <span class="slide-text">
          <span class="slide-title">{title}</span>
          <span class="badges">
            {progress === "current" && <span class="spinner" aria-hidden="true" />}
            {progress === "pending" && <span class="badge">{t("generation.pending")}</span>}
            {drafted && <span class="badge draft" title={t("status.unsaved")}>●</span>}
            {p.untranslated && <span class="badge warn">{t("card.badgeUntranslated")}</span>}
            {p.motion && <span class="badge">{motionText(t, p.motion)}</span>}
            {p.errors > 0 && <span class="badge error">{p.errors}</span>}
            {p.others > 0 && <span class="badge warn">{p.others}</span>}
          </span>
        </span>
      </button>
    </li>
  );
});

// Items are added in steps, one task each, so a long deck never blocks the page at once.
export const FIRST_ITEMS = 24;
export const ITEMS_PER_STEP = 24;

export function SlideList() {
  const t = useT();
  const store = useStore();
  const slides = store.s.snapshot.value?.slides ?? [];
  const [shown, setShown] = useState(FIRST_ITEMS);
  const more = shown < slides.length;
  useEffect(() => {
    if (!more) return;
    const id = setTimeout(() => setShown((n) => n + ITEMS_PER_STEP));
    return () => clearTimeout(id);
  }, [shown, more]);
  return (
    <ul class="slide-list" aria-label={t("a11y.slides")}>
      {(more ? slides.slice(0, shown) : slides).map((v) => (
        <SlideItem key={v.slide} {...itemProps(v)} />
      ))}
    </ul>
  );
}
