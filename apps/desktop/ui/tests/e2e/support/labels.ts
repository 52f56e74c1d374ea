// Form controls of the page without an accessible name: inputs, selects and text areas need
// a label (a <label>, aria-label or aria-labelledby); radio buttons need a fieldset with a legend.
import type { Page } from "playwright-core";

export function unlabelledControls(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const text = (s: string | null | undefined) => (s ?? "").trim();
    const describe = (el: Element) => el.outerHTML.slice(0, 120);
    const out: string[] = [];
    for (const el of Array.from(document.querySelectorAll("input, select, textarea"))) {
      const input = el as HTMLInputElement;
      if (input.type === "hidden") continue;
      const byLabel = Array.from(input.labels ?? []).some((l) => text(l.textContent) !== "");
      const byAria = text(el.getAttribute("aria-label")) !== "";
      const byRef = (el.getAttribute("aria-labelledby") ?? "")
        .split(/\s+/)
        .some((id) => id && text(document.getElementById(id)?.textContent) !== "");
      if (!byLabel && !byAria && !byRef) out.push(`no label: ${describe(el)}`);
      if (input.type === "radio") {
        const legend = el.closest("fieldset")?.querySelector(":scope > legend");
        if (!legend || text(legend.textContent) === "") out.push(`radio without a legend: ${describe(el)}`);
      }
    }
    return out;
  });
}
