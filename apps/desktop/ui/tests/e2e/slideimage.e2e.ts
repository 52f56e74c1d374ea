// The card's slide image of a 4:3 deck through the real shell: the image holds the slide in the
// middle of its 16:9 canvas, and the action and hover boxes sit on the slide, not the canvas.
import { join } from "node:path";
import type { Locator } from "playwright-core";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, shellPage, useBrowser } from "./support/browser";
import { narration } from "./support/cards";
import { deck, GENERATION_TIMEOUT_MS, generationComplete, importEnv, OFFICE_FONTS, tempDir, voicedModels } from "./support/fixtures";
import { overlap, rects } from "./support/layout";

const browser = useBrowser();

// The text of `locator` without what waits behind a Details disclosure.
const readText = (locator: Locator) =>
  locator.evaluate((el) => {
    const copy = el.cloneNode(true) as HTMLElement;
    copy.querySelectorAll("details").forEach((d) => d.remove());
    return copy.textContent ?? "";
  });

describe("slide image through the real shell", () => {
  it("on a 4:3 deck the action and hover boxes frame the elements where the picture shows them; a build's actions read in words and their numbers overlap nothing", async () => {
    const dir = tempDir("tavrel-slideimage-");
    const pptx = deck(dir, "Square", "4x3");
    const app = await startApp({ ...voicedModels(dir), env: importEnv(OFFICE_FONTS) });
    const { context, page, log, frames } = await shellPage(browser());
    const progress = () => frames.events.filter((e) => e.event === "project:progress").length;
    try {
      await page.goto(app.url);
      await page.getByLabel("PPTX file").fill(pptx);
      await page.getByLabel("Output folder").fill(join(dir, "projects"));
      await page.getByRole("button", { name: "Create project" }).click();
      await generationComplete(page, progress);

      // Without a language-model program the slides were read from their text: the banner says
      // why in words, with the setting, the path and the code behind Details, and closes.
      const banner = page.getByRole("region", { name: "Generation complete" });
      const reasons = banner.locator(".text-drafts li");
      expect(await reasons.count()).toBeGreaterThan(0);
      for (const li of await reasons.all()) {
        expect(await readText(li)).not.toMatch(/TVRL_|https?:|\/|\bE\d{3}\b|error\./);
        expect(await li.locator("details.tech-details pre").textContent()).toMatch(/^error\.llm\.\w+/);
      }
      await page.screenshot({ path: artifactPath("slideimage-reasons-en-US.png") });
      await banner.getByRole("button", { name: "Close" }).click();
      await banner.waitFor({ state: "detached" });

      await page.getByRole("list", { name: "Slides" }).getByRole("button").first().click();

      // The decoded picture: the slide's two blue text boxes span 8 %..92 % of the slide's width,
      // which on the canvas is 18.5 %..81.5 %; the runs of blue on a row of each box say where.
      const image = page.locator(".slide-card .slide-image");
      const img = image.locator("img");
      await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth)).toBe(1920);
      const runs = await img.evaluate((el: HTMLImageElement) => {
        const canvas = document.createElement("canvas");
        canvas.width = el.naturalWidth;
        canvas.height = el.naturalHeight;
        const ctx = canvas.getContext("2d")!;
        ctx.drawImage(el, 0, 0);
        const run = (y: number) => {
          const row = ctx.getImageData(0, Math.round(y * canvas.height), canvas.width, 1).data;
          let first = -1;
          let last = -1;
          for (let x = 0; x < canvas.width; x++) {
            const [r, , b] = row.slice(x * 4, x * 4 + 3);
            if (b - r > 40) {
              if (first < 0) first = x;
              last = x;
            }
          }
          return { y, left: first / canvas.width, right: (last + 1) / canvas.width };
        };
        return [run(0.25), run(0.6)];
      });
      for (const r of runs) {
        expect(r.left).toBeCloseTo(0.185, 2);
        expect(r.right).toBeCloseTo(0.815, 2);
      }

      // Each action box and the hover box of each chip frames its blue box (the boxes have a
      // little margin), never the canvas's 8 %..92 %.
      const framesItsBox = async (box: Locator) => {
        const b = (await box.boundingBox())!;
        const i = (await image.boundingBox())!;
        const centre = (b.y + b.height / 2 - i.y) / i.height;
        const r = runs.reduce((best, x) => (Math.abs(x.y - centre) < Math.abs(best.y - centre) ? x : best));
        const left = (b.x - i.x) / i.width;
        const right = (b.x + b.width - i.x) / i.width;
        expect(Math.abs(left - r.left), `left ${left} against ${r.left}`).toBeLessThan(0.04);
        expect(Math.abs(right - r.right), `right ${right} against ${r.right}`).toBeLessThan(0.04);
      };
      const boxes = image.locator(".action-box");
      expect(await boxes.count()).toBeGreaterThan(0);
      for (const box of await boxes.all()) await framesItsBox(box);
      const chips = page.locator(".focus-chips .focus-chip");
      expect(await chips.count()).toBeGreaterThan(0);
      for (const chip of await chips.all()) {
        await chip.hover();
        await image.locator(".hover-box").waitFor();
        await framesItsBox(image.locator(".hover-box"));
        await page.mouse.move(0, 0);
        await image.locator(".hover-box").waitFor({ state: "detached" });
      }
      await page.screenshot({ path: artifactPath("slideimage-4x3-en-US.png"), fullPage: true });

      // A build on the framed text box: a step, its reveal and a later hide join the focus.
      const field = narration(page);
      const body = await field.inputValue();
      const alias = /\[focus: ([^\]|]+)/.exec(body)![1].trim();
      await field.fill(`[next] [reveal: ${alias} | fade] ${body} [hide: ${alias}]`);
      const kinds = page.locator(".slide-card ol.actions li > .tag:first-child");
      await expect.poll(() => kinds.allTextContents(), { timeout: 15000 }).toEqual(expect.arrayContaining(["Reveal", "Hide"]));
      expect((await kinds.allTextContents()).filter((k) => /motion\.|_/.test(k))).toEqual([]);
      // Every number the picture shows, whatever its markup: none covers another number or the
      // start (left half) of a box, and each action's number shows once.
      const shown = await image.evaluate((root) => {
        const out: { text: string; x: number; y: number; width: number; height: number }[] = [];
        for (const el of root.querySelectorAll("*")) {
          const text = el.children.length === 0 ? (el.textContent ?? "").trim() : "";
          const r = el.getBoundingClientRect();
          if (/^\d+(\s+\d+)*$/.test(text) && r.width > 0 && r.height > 0) out.push({ text, x: r.x, y: r.y, width: r.width, height: r.height });
        }
        return out;
      });
      const own = await rects(image.locator(".action-box"));
      expect(shown.length).toBeGreaterThan(0);
      for (let i = 0; i < shown.length; i++) {
        for (const b of own) {
          expect(overlap(shown[i], { x: b.x, y: b.y, width: b.width / 2, height: b.height }), `number ${shown[i].text} on the start of a box`).toBe(false);
        }
        for (let j = 0; j < i; j++) expect(overlap(shown[i], shown[j]), `numbers ${shown[j].text} and ${shown[i].text}`).toBe(false);
      }
      const each = shown.flatMap((n) => n.text.split(/\s+/));
      expect(new Set(each).size).toBe(each.length);
      // One strip of numbers per box, above it or in its top-right corner: none covers another
      // or the start of its box.
      const strips = await rects(image.locator(".action-nums"));
      expect(strips.length).toBe(own.length);
      for (let i = 0; i < strips.length; i++) {
        const b = own[i];
        const start = { x: b.x, y: b.y, width: b.width / 2, height: b.height };
        expect(overlap(strips[i], start), `strip ${i + 1} on the start of its box`).toBe(false);
        for (let j = 0; j < i; j++) expect(overlap(strips[i], strips[j]), `strips ${j + 1} and ${i + 1}`).toBe(false);
      }
      const numbers = await image.locator(".action-num").allTextContents();
      expect(new Set(numbers).size).toBe(numbers.length);
      await page.screenshot({ path: artifactPath("slideimage-build-en-US.png"), fullPage: true });
      await page.locator(".lang-select select").selectOption("ja-JP");
      await expect.poll(() => kinds.allTextContents()).toEqual(expect.arrayContaining(["表示", "非表示"]));
      expect((await kinds.allTextContents()).filter((k) => /motion\.|_|[A-Za-z]/.test(k))).toEqual([]);
      await page.screenshot({ path: artifactPath("slideimage-build-ja-JP.png"), fullPage: true });
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);
});
