// Names a person reads for slide elements and model packs, through the real shell: a deck
// generated from its slide text, whose drafts name the elements by internal aliases.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, shellPage, useBrowser } from "./support/browser";
import { narration } from "./support/cards";
import { deck, GENERATION_TIMEOUT_MS, generationComplete, importEnv, OFFICE_FONTS, tempDir, voicedModels, watchTexts } from "./support/fixtures";

const browser = useBrowser();

const uiLanguage = (page: Page, locale: string) => page.locator(".lang-select select").selectOption(locale);
// An element id or an alias the drafts made ("shape_2", "el_shape1").
const INTERNAL = /\b(el_\w+|(shape|pic|chart|table|media)_\d+)\b/;

describe("names through the real shell", () => {
  it("focus chips, hover labels and the directive menu read the elements' text, during generation and after; the directive keeps the alias; packs read by name", async () => {
    const dir = tempDir("tavrel-names-");
    const pptx = deck(dir, "Review");
    const app = await startApp({ ...voicedModels(dir), env: importEnv(OFFICE_FONTS) });
    const { context, page, log, frames } = await shellPage(browser());
    const progress = () => frames.events.filter((e) => e.event === "project:progress").length;
    try {
      await page.goto(app.url);
      await page.getByLabel("PPTX file").fill(pptx);
      await page.getByLabel("Output folder").fill(join(dir, "projects"));
      const chipsSeen = await watchTexts(page, ".focus-chips");
      const labelsSeen = await watchTexts(page, ".hover-label");
      await page.getByRole("button", { name: "Create project" }).click();
      await generationComplete(page, progress);

      // The drafts name the elements by alias; the card never shows one.
      await page.getByRole("list", { name: "Slides" }).getByRole("button").first().click();
      const chips = page.locator(".focus-chips .focus-chip");
      await chips.first().waitFor();
      const body = await narration(page).inputValue();
      const aliases = [...body.matchAll(/\[focus: ([^\]]+)\]/g)].map((m) => m[1]);
      const captions = await chips.allTextContents();
      expect(captions).toContain("2026 Business Review");
      expect(captions.filter((c) => INTERNAL.test(c))).toEqual([]);
      expect((await chipsSeen()).filter((c) => INTERNAL.test(c))).toEqual([]);

      // Hovering a chip names the element by its text, with its kind and place.
      const title = chips.filter({ hasText: /^2026 Business Review$/ });
      await title.hover();
      const label = page.locator(".hover-label");
      await expect.poll(() => label.textContent()).toMatch(/^2026 Business Review · shape \/ text box · top /);
      expect(INTERNAL.test((await title.getAttribute("title")) ?? "")).toBe(false);

      // The directive menu shows the directive it writes and the element's name beside it.
      await narration(page).focus();
      await narration(page).press("End");
      await narration(page).pressSequentially(" [foc");
      const menu = page.getByRole("listbox", { name: /directive/i });
      await menu.getByRole("option").first().waitFor();
      const option = menu.getByRole("option").filter({ hasText: "2026 Business Review" }).first();
      const code = (await option.locator("code").textContent()) ?? "";
      expect(code).toMatch(/^\[focus: \S+\]$/);
      await page.keyboard.press("Escape");
      await narration(page).fill(body);

      // A click writes the alias (or id) the core binds, not the shown name.
      const before = await narration(page).inputValue();
      await title.click();
      const after = await narration(page).inputValue();
      const inserted = /\[focus: ([^\]]+)\] /.exec(after.replace(before, ""))?.[0] ?? after;
      expect(inserted).toMatch(/^\[focus: \S+\] $/);
      expect(inserted).not.toContain("2026 Business Review");
      if (aliases.length) expect(aliases.every((a) => INTERNAL.test(a))).toBe(true);
      await narration(page).fill(before);

      // The packs read by their names, each chip's tooltip the full name.
      const packs = page.locator(".chips .chip");
      expect(await packs.locator(".chip-id").allTextContents()).toEqual(["Fonts", "Chinese and English voices", "Japanese voice", "Language model"]);
      expect(await page.locator('.chips .chip[data-pack="kokoro"]').getAttribute("title")).toBe("Chinese and English voices (Kokoro)");
      await title.hover();
      await page.screenshot({ path: artifactPath("names-en-US.png"), fullPage: true });

      await uiLanguage(page, "ja-JP");
      await expect.poll(() => packs.locator(".chip-id").allTextContents()).toEqual(["フォント", "中国語・英語の音声", "日本語の音声", "言語モデル"]);
      await page.mouse.move(0, 0);
      await title.hover();
      await expect.poll(() => label.textContent()).toMatch(/^2026 Business Review · 図形／テキストボックス · /);
      await page.screenshot({ path: artifactPath("names-ja-JP.png"), fullPage: true });
      await uiLanguage(page, "en-US");

      expect((await labelsSeen()).filter((c) => INTERNAL.test(c))).toEqual([]);
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);
});
