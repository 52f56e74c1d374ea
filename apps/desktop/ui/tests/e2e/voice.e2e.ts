// The card's voice section on the real shell: a project created from the test deck with the
// voiced models, so the catalogue and the audition come from the speech stand-in.
import { rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { createFromStart, deck, GENERATION_TIMEOUT_MS, importEnv, OFFICE_FONTS, tempDir, voicedModels } from "./support/fixtures";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

interface Catalog {
  options: { id: string; label: string }[];
  current: string;
  auto: string;
}

// The answers of the real shell to `voice_catalog`, in arrival order.
function recordCatalogs(page: Page): Catalog[] {
  const asked = new Set<unknown>();
  const seen: Catalog[] = [];
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.cmd === "voice_catalog") asked.add(m.id);
      } catch {
        /* not ours */
      }
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (asked.has(m.id) && m.ok) seen.push(m.ok as Catalog);
      } catch {
        /* not ours */
      }
    });
  });
  return seen;
}

describe("voice section on the real shell", () => {
  it("lists the stand-in's voices after the deck's; a slide's choice is sent and marks it; the audition plays; apply to all in two steps", async () => {
    const dir = tempDir();
    const pptx = deck(dir, "Review");
    const app = await startApp({ ...voicedModels(dir), env: importEnv(OFFICE_FONTS) });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    const catalogs = recordCatalogs(page);
    try {
      await createFromStart(page, app.url, pptx, join(dir, "projects"));

      await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(1).click();
      const select = page.getByLabel("Voice for this slide");
      await select.waitFor();
      await expect.poll(() => catalogs.length).toBeGreaterThan(0);
      const catalog = catalogs[catalogs.length - 1];
      expect(catalog.options.length).toBeGreaterThan(1);
      const deckVoice = catalog.current || catalog.auto;
      const deckLabel = catalog.options.find((o) => o.id === deckVoice)!.label;
      expect(await select.locator("option").allTextContents()).toEqual([
        `Same as the deck (${deckLabel})`, ...catalog.options.map((o) => o.label),
      ]);
      expect(await select.inputValue()).toBe("");

      const chosen = catalog.options.find((o) => o.id !== deckVoice)!;
      await select.selectOption(chosen.id);
      await page.getByText("Narration changed — click Regenerate to renew the audio").waitFor();
      expect(frames.commands.filter((c) => c.cmd === "voice_set").map((c) => c.args)).toEqual([
        { project_id: expect.any(String), lang: "en", voice_id: chosen.id, slide: 2 },
      ]);
      await expect.poll(() => select.inputValue()).toBe(chosen.id);

      await page.getByRole("button", { name: "Listen" }).click();
      const audio = page.locator("audio.audition");
      await audio.waitFor({ timeout: 30000 });
      expect(await audio.getAttribute("controls")).not.toBeNull();
      // Autoplay started it and the answered audio decodes (no audio sink is needed to see that).
      await expect.poll(() => audio.evaluate((el: HTMLAudioElement) => !el.paused || el.ended), { timeout: 10000 }).toBe(true);
      expect(await audio.evaluate((el: HTMLAudioElement) => el.duration)).toBeGreaterThan(0);
      expect(frames.commands.find((c) => c.cmd === "voice_audition")?.args).toMatchObject({ lang: "en", voice_id: chosen.id, slide: 2 });

      await page.getByRole("button", { name: "Use this voice on every slide" }).click();
      await page.getByText("Replace the voice of every slide with this one?").waitFor();
      expect(frames.commands.some((c) => c.cmd === "voice_set_all")).toBe(false);
      await page.locator("section.voice").getByRole("button", { name: "Apply", exact: true }).click();
      await page.getByRole("status").getByText("Voice applied to every slide").waitFor();
      expect(frames.commands.find((c) => c.cmd === "voice_set_all")?.args).toMatchObject({ lang: "en", voice_id: chosen.id });
      await expect.poll(() => select.inputValue()).toBe("");
      await expect.poll(() => select.locator("option").first().textContent()).toBe(`Same as the deck (${chosen.label})`);
      await page.screenshot({ path: artifactPath("cards-voice-real-en-US.png"), fullPage: true });
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  }, GENERATION_TIMEOUT_MS);
});
