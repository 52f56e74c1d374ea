// The slide image with a box per camera action, its number outside the box (or in its top-right
// corner) so it never covers the start of the element's text, and the highlighted hover box. Actions on the same box share it and one
// strip of numbers; strips of different boxes are moved apart where they would overlap.
import { useLayoutEffect, useRef } from "preact/hooks";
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

export interface BoxGroup {
  box: Box;
  // Indices into the actions, in order.
  members: number[];
}

// Boxes whose sides are all this close (fractions of the slide) are one box: a focus and a
// reveal of one element frame it with slightly different margins.
const SAME_BOX = 0.04;

const sameBox = (a: Box, b: Box) =>
  Math.abs(a.x - b.x) <= SAME_BOX && Math.abs(a.y - b.y) <= SAME_BOX
  && Math.abs(a.x + a.w - b.x - b.w) <= SAME_BOX && Math.abs(a.y + a.h - b.y - b.h) <= SAME_BOX;

// The actions with a box, those on the same box together (drawn with the first one's box), in
// order of their first action.
export function boxGroups(actions: readonly ActionView[]): BoxGroup[] {
  const groups: BoxGroup[] = [];
  actions.forEach((a, i) => {
    const box = boxOf(a.target_bbox);
    if (!box) return;
    const held = groups.find((g) => sameBox(g.box, box));
    if (held) held.members.push(i);
    else groups.push({ box, members: [i] });
  });
  return groups;
}

interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const overlaps = (a: Rect, b: Rect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Where each number strip goes, in pixels of the image: above its box's top-left corner, or
// inside its top-right corner when there is no room above (the end of a first line, where text
// seldom reaches); then moved right (a row down at the image's right edge) past every strip
// placed before it.
export function badgePlaces(strips: readonly { box: Rect; width: number; height: number }[], image: { width: number; height: number }): { left: number; top: number }[] {
  const placed: Rect[] = [];
  return strips.map(({ box, width, height }) => {
    const clampX = (x: number) => Math.max(0, Math.min(x, image.width - width));
    const above = box.top - height >= 0;
    let left = clampX(above ? box.left : box.right - width);
    let top = above ? box.top - height : Math.max(0, box.top);
    const at = () => ({ left, top, right: left + width, bottom: top + height });
    for (let guard = 0; guard < 64; guard++) {
      const hit = placed.find((p) => overlaps(p, at()));
      if (!hit) break;
      left = hit.right + 2;
      if (left + width > image.width) {
        left = clampX(above ? box.left : box.right - width);
        top = hit.bottom + 2;
      }
    }
    placed.push(at());
    return { left, top };
  });
}

export function SlideImage({ thumb, rect = null, actions, hover, spoken = "" }: Props) {
  const t = useT();
  const root = useRef<HTMLDivElement>(null);
  const place = (slideBox: Box) => {
    const b = onImage(slideBox, rect);
    return { left: pct(b.x), top: pct(b.y), width: pct(b.w), height: pct(b.h) };
  };
  const groups = boxGroups(actions);
  // Measured again only when the boxes or the image's slide rectangle change (and on resize),
  // never because the card around it rendered.
  const layoutKey = JSON.stringify([groups, rect]);

  // Measured after the boxes change and on every resize of the image.
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const arrange = () => {
      const frame = el.getBoundingClientRect();
      const boxes = [...el.querySelectorAll<HTMLElement>(".action-box")];
      const nums = [...el.querySelectorAll<HTMLElement>(".action-nums")];
      if (boxes.length !== nums.length) return;
      const strips = boxes.map((b, i) => {
        const r = b.getBoundingClientRect();
        return {
          box: { left: r.left - frame.left, top: r.top - frame.top, right: r.right - frame.left, bottom: r.bottom - frame.top },
          width: nums[i].offsetWidth,
          height: nums[i].offsetHeight,
        };
      });
      // Written only when they change, so an unchanged layout is not invalidated again.
      badgePlaces(strips, { width: frame.width, height: frame.height }).forEach((p, i) => {
        const style = nums[i].style;
        const left = `${p.left}px`;
        const top = `${p.top}px`;
        if (style.left !== left) style.left = left;
        if (style.top !== top) style.top = top;
        if (style.transform !== "none") style.transform = "none";
      });
    };
    arrange();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(arrange);
    watch.observe(el);
    return () => watch.disconnect();
  }, [layoutKey]);

  return (
    <div class={hover ? "slide-image hovering" : "slide-image"} ref={root}>
      {thumb ? <img src={thumb} alt="" decoding="async" /> : <div class="slide-thumb placeholder" />}
      {groups.map((g) => {
        const first = actions[g.members[0]];
        const titles = g.members.map((i) => {
          const a = actions[i];
          return `${i + 1} · ${motionText(t, a.type)}${a.trigger_word ? ` · ${shownTrigger(a.trigger_word, a.occurrence, spoken)}` : ""}`;
        });
        return (
          <div
            key={g.members[0]}
            class={`action-box type-${first.type}${first.type === "pan_and_zoom" ? " dashed" : ""}`}
            style={place(g.box)}
            title={titles.join("\n")}
          />
        );
      })}
      {groups.map((g) => {
        const first = actions[g.members[0]];
        const at = onImage(g.box, rect);
        return (
          <span key={g.members[0]} class={`action-nums${first.type === "pan_and_zoom" ? " dashed" : ""}`}
                style={{ left: pct(at.x), top: pct(at.y), transform: "translateY(-100%)" }}>
            {g.members.map((i) => (
              <span key={i} class="action-num">
                {i + 1}
              </span>
            ))}
          </span>
        );
      })}
      {hover?.bbox && <div class="hover-box" style={place(hover.bbox)} />}
    </div>
  );
}
