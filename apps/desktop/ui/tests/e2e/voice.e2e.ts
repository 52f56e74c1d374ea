// The card's voice section on the real shell: a project created from the test deck with the
// voiced models, so the catalogue and the audition come from the speech stand-in.
import { rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import {
  createFromStart, deck, EXPORT_STALL_MS, GENERATION_TIMEOUT_MS, importEnv, OFFICE_FONTS, ROAD_TIMEOUT_MS, tempDir, voicedModels, waitWhileMoving,
} from "./support/fixtures";
import { withoutJaVoice } from "./support/packs";
import { axeViolations, describeViolations } from "./support/axe";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";
import { zhCN } from "../../src/i18n/messages/zh-CN";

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

// The stand-in's engine voice names as a person reads them; other labels are shown as they are.
const SHOWN: Record<string, string> = {
  af_heart: "Heart (American English, female)", af_nicole: "Nicole (American English, female)",
  am_adam: "Adam (American English, male)", am_michael: "Michael (American English, male)",
};
const shown = (label: string) => SHOWN[label] ?? label;

describe("voice section on the real shell", () => {
  it("lists the stand-in's voices after the deck's; a slide's choice is sent and marks it; the audition plays; apply to all in two steps; the export's audio clears the marks; in Chinese the card names a slide with one word", async () => {
    const dir = tempDir();
    const pptx = deck(dir, "Review");
    const app = await startApp({
      ...voicedModels(dir),
      env: { ...importEnv(OFFICE_FONTS), TVRL_CHROME: process.env.TVRL_CHROMIUM ?? "/usr/bin/chromium", TVRL_FFMPEG: "/usr/bin/ffmpeg" },
    });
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
      // The binder's trigger words end inside a word ("Quarterly re"); the card reads them whole.
      const triggers = await page.locator(".slide-card ol.actions li").allTextContents();
      expect(triggers.map((a) => /“([^”]*)”/.exec(a)?.[1])).toEqual(["Quarterly revenue", "Revenue and"]);
      const catalog = catalogs[catalogs.length - 1];
      expect(catalog.options.length).toBeGreaterThan(1);
      const deckVoice = catalog.current || catalog.auto;
      const deckLabel = catalog.options.find((o) => o.id === deckVoice)!.label;
      const options = await select.locator("option").allTextContents();
      expect(options).toEqual([`Same as the deck (${shown(deckLabel)})`, ...catalog.options.map((o) => shown(o.label))]);
      expect(options.filter((o) => /\b[a-z][fm]_[a-z0-9]+\b/.test(o))).toEqual([]);
      expect(await select.inputValue()).toBe("");

      const chosen = catalog.options.find((o) => o.id !== deckVoice)!;
      await select.selectOption(chosen.id);
      const status = page.locator(".slide-card .status-line .state");
      const voiceChanged = "Voice changed — click Regenerate to hear the new voice";
      await expect.poll(() => status.textContent()).toBe(voiceChanged);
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
      await expect.poll(() => select.locator("option").first().textContent()).toBe(`Same as the deck (${shown(chosen.label)})`);
      await page.screenshot({ path: artifactPath("cards-voice-real-en-US.png"), fullPage: true });

      // The deck voice took every slide's audio with it; the card of another slide says so too.
      const slides = page.getByRole("list", { name: "Slides" }).getByRole("button");
      await slides.first().click();
      await expect.poll(() => status.textContent()).toBe(voiceChanged);
      // The export voices every slide again, and the cards follow the audio it stored.
      await page.getByRole("button", { name: "Export MP4" }).click();
      const exported = () => frames.events.filter((e) => e.event === "export:progress").length;
      await waitWhileMoving(page.getByRole("region", { name: "Export finished" }), exported, EXPORT_STALL_MS);
      await expect.poll(() => status.textContent()).toBe("");
      await slides.nth(1).click();
      await expect.poll(() => status.textContent()).toBe("");
      expect(await page.getByRole("button", { name: "▶ Preview" }).count()).toBe(1);

      // In Chinese the card's neighbouring buttons, and the voice's label, name a slide with one word.
      await page.getByLabel("UI language").selectOption("zh-CN");
      const card = page.locator(".slide-card");
      await card.getByLabel(zhCN["voice.slideLabel"]).waitFor();
      const words = [
        zhCN["voice.slideLabel"],
        await card.locator("section.voice button").last().textContent(),
        await card.locator(".transition button").last().textContent(),
      ];
      expect(words.slice(1)).toEqual([zhCN["voice.applyAll"], zhCN["transition.applyAll"]]);
      expect(words.filter((w) => !w?.includes("幻灯片") || w.includes("页"))).toEqual([]);
      await page.screenshot({ path: artifactPath("cards-voice-real-zh-CN.png") });
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  }, ROAD_TIMEOUT_MS);

  it("Japanese narration without the Japanese voice, offline: voicing a slide and exporting it fail with its download offered", async () => {
    const dir = tempDir();
    const pptx = deck(dir, "Review");
    const voiced = voicedModels(dir);
    // The Japanese voice was never installed, and its files are nowhere to be had.
    const ja = await withoutJaVoice(voiced);
    const app = await startApp({
      ...voiced,
      env: { ...importEnv(OFFICE_FONTS), TVRL_CHROME: process.env.TVRL_CHROMIUM ?? "/usr/bin/chromium", TVRL_FFMPEG: "/usr/bin/ffmpeg" },
    });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    try {
      await page.goto(app.url);
      await page.getByRole("button", { name: enUS["boot.continueOthers"] }).click({ timeout: 60000 });
      await page.locator(".start").waitFor();
      await createFromStart(page, app.url, pptx, join(dir, "projects"));

      const languages = page.getByLabel("Narration language");
      await languages.selectOption("add:ja");
      const dialog = page.getByRole("dialog", { name: "Add Japanese" });
      await dialog.locator('.ja-voice-get .pack-get[data-pack="voicevox-ja"]').waitFor();
      await dialog.getByRole("button", { name: /^(Add|Add without translating)$/ }).click();
      await dialog.waitFor({ state: "detached" });
      await expect.poll(() => languages.inputValue()).toBe("ja");
      // The Japanese card offers the Japanese voice, not the English voices it had.
      await page.locator('.slide-card .ja-voice-get .pack-get[data-pack="voicevox-ja"]').waitFor();
      expect(await page.getByLabel("Voice for this slide").count()).toBe(0);

      // Voicing a Japanese slide: the error says why and offers the voice.
      await page.locator(".slide-card .preview-button").click();
      const error = page.locator(".banner.error").filter({ hasText: enUS["error.models.missing"] });
      await error.waitFor({ timeout: 60000 });
      expect(frames.commands.filter((c) => c.cmd === "project_synthesize").length).toBeGreaterThan(0);
      await error.locator('.ja-voice-get .pack-get[data-pack="voicevox-ja"]').getByRole("button", { name: enUS["boot.retry"] }).waitFor();
      // The preview opens all the same, unvoiced.
      await page.locator(".preview-overlay").waitFor();
      await page.keyboard.press("Escape");
      await page.locator(".preview-overlay").waitFor({ state: "detached" });
      await error.getByRole("button", { name: enUS["action.close"] }).click();

      // Exporting Japanese: the failure says why in one line, beside the card's control, which
      // stays the only one; nothing in the banner scrolls out of the keyboard's reach.
      await page.getByRole("button", { name: "Export MP4" }).click();
      const failed = page.locator(".export-failed");
      await failed.waitFor({ timeout: EXPORT_STALL_MS });
      expect(await failed.locator(".banner-head strong").textContent()).toBe(enUS["error.models.missing"]);
      expect(await failed.locator("p.warning").textContent()).toBe(enUS["boot.without.ja"]);
      const controls = page.locator('.pack-get[data-pack="voicevox-ja"]');
      expect(await controls.count()).toBe(1);
      expect(await page.locator('.slide-card .ja-voice-get .pack-get[data-pack="voicevox-ja"]').count()).toBe(1);
      expect(await controls.locator(".pack-get-hand code").textContent()).toBe(join(voiced.models, ja.dir));
      for (const [locale, texts] of [["en-US", enUS], ["ja-JP", jaJP], ["zh-CN", zhCN]] as const) {
        await page.locator(".lang-select select").selectOption(locale);
        await expect.poll(() => failed.locator(".banner-head strong").textContent()).toBe(texts["error.models.missing"]);
        // A head and a line: no taller than three lines of its words.
        expect(await failed.evaluate((el) => el.getBoundingClientRect().height), locale).toBeLessThan(130);
        expect(describeViolations(await axeViolations(page)), locale).toEqual([]);
        await page.screenshot({ path: artifactPath(`export-ja-voice-missing-${locale}.png`), fullPage: true });
      }
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  }, GENERATION_TIMEOUT_MS);
});
