// Layout checks of a page at a given viewport: controls that reach past its sides, and boxes
// that overlap.
import type { Locator, Page } from "playwright-core";

// Every shown control (button, select, input, text area, tab, link, disclosure) of `root` that
// reaches past the viewport's left or right side, and a note when the page scrolls sideways. A
// control inside a box that scrolls sideways of its own counts as where that box is.
export async function outsideViewport(page: Page, root = "body"): Promise<string[]> {
  return page.evaluate((sel) => {
    const out: string[] = [];
    const width = document.documentElement.clientWidth;
    const scroll = document.documentElement.scrollWidth;
    if (scroll > width + 1) out.push(`the page scrolls sideways: ${scroll} px wide in ${width}`);
    const scope = document.querySelector(sel);
    if (!scope) return [`${sel} is not on the page`];
    for (const el of scope.querySelectorAll<HTMLElement>("button, select, input, textarea, [role=tab], a[href], summary")) {
      let r = el.getBoundingClientRect();
      if (!r.width || !r.height || getComputedStyle(el).visibility === "hidden") continue;
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        const x = getComputedStyle(up).overflowX;
        if (x === "auto" || x === "scroll") {
          r = up.getBoundingClientRect();
          break;
        }
      }
      if (r.left < -1 || r.right > width + 1) {
        const name = (el.getAttribute("aria-label") ?? el.textContent ?? (el as HTMLInputElement).value ?? "").trim().slice(0, 40);
        out.push(`${el.tagName.toLowerCase()} "${name}" spans ${Math.round(r.left)}..${Math.round(r.right)} of ${width}`);
      }
    }
    return out;
  }, root);
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const overlap = (a: Rect, b: Rect) =>
  a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 && b.y < a.y + a.height - 0.5;

export async function rects(locator: Locator): Promise<Rect[]> {
  const out: Rect[] = [];
  for (const el of await locator.all()) {
    const box = await el.boundingBox();
    if (box) out.push(box);
  }
  return out;
}

// Scrolls the page and every box that scrolls inside it to its start or as far as it goes.
export async function scrollEverything(page: Page, to: "start" | "end"): Promise<void> {
  await page.evaluate((where) => {
    const boxes: Element[] = [document.scrollingElement ?? document.documentElement];
    for (const el of document.querySelectorAll("*")) {
      const y = getComputedStyle(el).overflowY;
      if ((y === "auto" || y === "scroll") && el.scrollHeight > el.clientHeight) boxes.push(el);
    }
    for (const el of boxes) el.scrollTop = where === "end" ? el.scrollHeight : 0;
  }, to);
}

export interface Shown {
  box: Rect; // the element's whole box
  shown: Rect; // the part within the viewport and every box that clips it
  under: string[]; // the covering elements over that part, by name and height
}

// Where the first element matching `target` shows, and which elements matching `covers` lie over
// the part of it that shows.
export async function shownUnder(page: Page, target: string, covers: string): Promise<Shown> {
  return page.evaluate(
    ([sel, over]) => {
      const el = document.querySelector(sel);
      if (!el) throw new Error(`${sel} is not on the page`);
      const r = el.getBoundingClientRect();
      const box = { x: r.left, y: r.top, width: r.width, height: r.height };
      const cut = (a: typeof box, b: DOMRect) => {
        const x = Math.max(a.x, b.left);
        const y = Math.max(a.y, b.top);
        return { x, y, width: Math.max(0, Math.min(a.x + a.width, b.right) - x), height: Math.max(0, Math.min(a.y + a.height, b.bottom) - y) };
      };
      let shown = cut(box, new DOMRect(0, 0, window.innerWidth, window.innerHeight));
      for (let up = el.parentElement; up; up = up.parentElement) {
        if (getComputedStyle(up).overflowY !== "visible") shown = cut(shown, up.getBoundingClientRect());
      }
      const under: string[] = [];
      for (const c of document.querySelectorAll(over)) {
        const hit = cut(shown, c.getBoundingClientRect());
        const name = (c.getAttribute("aria-label") ?? c.textContent ?? "").trim().slice(0, 30);
        if (hit.width > 0.5 && hit.height > 0.5) under.push(`"${name}" over ${Math.round(hit.height)} of ${Math.round(box.height)} px`);
      }
      return { box, shown, under };
    },
    [target, covers] as const,
  );
}
