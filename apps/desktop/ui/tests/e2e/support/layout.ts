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
