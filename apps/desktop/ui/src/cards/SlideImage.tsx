// The slide image with a numbered box per camera action and the highlighted hover box.
import { useT } from "../hooks";
import type { ActionView } from "../types";
import { boxOf, motionText, onImage, type Box, type HoverRecord } from "./hover";
import { shownTrigger } from "./trigger";

const pct = (v: number) => `${Number((v * 100).toFixed(4))}%`;

interface Props {
  thumb: string | null;
  // Where the image holds the slide, [x, y, w, h] canvas pixels; absent for the whole canvas.
  rect?: readonly number[] | null;
  actions: readonly ActionView[];
  hover: HoverRecord | null;
  spoken?: string;
}

export function SlideImage({ thumb, rect = null, actions, hover, spoken = "" }: Props) {
  const t = useT();
  const place = (slideBox: Box) => {
    const b = onImage(slideBox, rect);
    return { left: pct(b.x), top: pct(b.y), width: pct(b.w), height: pct(b.h) };
  };
  return (
    <div class={hover ? "slide-image hovering" : "slide-image"}>
      {thumb ? <img src={thumb} alt="" decoding="async" /> : <div class="slide-thumb placeholder" />}
      {actions.map((a, i) => {
        const box = boxOf(a.target_bbox);
        return box ? (
          <div
            key={i}
            class={`action-box type-${a.type}${a.type === "pan_and_zoom" ? " dashed" : ""}`}
            style={place(box)}
            title={`${motionText(t, a.type)} · ${a.trigger_word ? shownTrigger(a.trigger_word, a.occurrence, spoken) : ""}`}
          >
            <span class="action-num">{i + 1}</span>
          </div>
        ) : null;
      })}
      {hover?.bbox && <div class="hover-box" style={place(hover.bbox)} />}
    </div>
  );
}
