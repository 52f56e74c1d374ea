// What an accessibility checker (axe-core) finds on the real shell's screens in English and
// Japanese, the demo's export button that says why it cannot be used, where the keyboard focus
// is when a generation ends and the skip links to the main actions.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { axeViolations, describeViolations } from "./support/axe";
import { artifactPath, expectClean, newContext, recordFrames, useBrowser, watchPage } from "./support/browser";
import { countEvents, deck, GENERATION_STALL_MS, GENERATION_TIMEOUT_MS, generationComplete, importEnv, OFFICE_FONTS, tabTo, tempDir, voicedModels } from "./support/fixtures";
import { fileOf, PackServer, tarGz, writeFile, writeManifest } from "./support/packs";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";

const browser = useBrowser();
const LOCALES = [
  { locale: "en-US", texts: enUS },
  { locale: "ja-JP", texts: jaJP },
] as const;

// No critical or serious finding on the page as it is now.
async function expectAccessible(page: Page, screen: string): Promise<void> {
  expect(describeViolations(await axeViolations(page)), screen).toEqual([]);
}

const focusedText = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el && el !== document.body ? `${el.tagName.toLowerCase()}.${el.className}|${el.textContent ?? ""}` : "body";
  });

// How many answers to `cmd` the page receives from now on.
function answered(page: Page, cmd: string): () => number {
  const ids = new Set<number>();
  let n = 0;
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (m.cmd === cmd) ids.add(m.id);
      } catch {
        /* not ours */
      }
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (ids.has(m.id) && ("ok" in m || "err" in m)) n++;
      } catch {
        /* not ours */
      }
    });
  });
  return () => n;
}

describe("accessibility on the real shell", () => {
  it("the start screen, the demo's editor, source view, add-language dialog and preview have no critical or serious finding", async () => {
    const app = await startApp();
    try {
      for (const { locale, texts } of LOCALES) {
        const context = await newContext(browser(), { locale });
        const page = await context.newPage();
        const log = watchPage(page);
        try {
          await page.goto(app.url);
          await page.locator(".start").waitFor();
          await expectAccessible(page, `${locale} start`);

          await page.getByRole("button", { name: texts["start.demo"] }).click();
          await page.locator(".slide-card").waitFor();
          await page.locator(".demo-name").waitFor();
          await expectAccessible(page, `${locale} editor`);
          // With the directive menu open too.
          const field = page.getByRole("textbox", { name: texts["card.narration"], exact: true });
          await field.focus();
          await field.press("Control+End");
          await page.keyboard.type(" [");
          await page.getByRole("listbox", { name: texts["directive.menu"] }).waitFor();
          await expectAccessible(page, `${locale} editor with the directive menu`);
          await page.keyboard.press("Escape");
          await page.keyboard.press("Backspace");
          await page.keyboard.press("Backspace");

          await page.locator(".slide-card .preview-button").click();
          await page.locator(".preview-dialog").waitFor();
          await expectAccessible(page, `${locale} preview`);
          await page.keyboard.press("Escape");
          await page.locator(".preview-dialog").waitFor({ state: "detached" });

          const languages = page.locator(".topbar .lang-bar select");
          await expect.poll(() => languages.isDisabled()).toBe(false);
          await languages.selectOption("add:ja");
          await page.getByRole("dialog").waitFor();
          await expectAccessible(page, `${locale} add-language dialog`);
          await page.keyboard.press("Escape");
          await page.getByRole("dialog").waitFor({ state: "detached" });

          await page.getByRole("tab", { name: texts["view.source"] }).click();
          await page.locator(".cm-editor").nth(1).waitFor();
          await expectAccessible(page, `${locale} source view`);
          // Both editors are reached with the keyboard.
          for (const name of ["story.md", "storyboard.yaml"]) {
            await tabTo(page, name);
            expect(await page.evaluate(() => !!document.activeElement?.closest(".cm-scroller"))).toBe(true);
          }
          await expectClean(page, log);
        } finally {
          await context.close();
        }
      }
    } finally {
      await app.stop();
    }
  });

  it("the first-run screen after a failed download has no critical or serious finding", async () => {
    const bad = fileOf("kokoro", "voice.onnx", 32 * 1024, 5);
    const server = new PackServer([bad]);
    server.fail("kokoro");
    const base = await server.listen();
    const dir = tempDir("tavrel-a11y-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [{ id: "kokoro", files: [bad] }]);
    const app = await startApp({ manifest, models: join(dir, "models") });
    try {
      for (const { locale, texts } of LOCALES) {
        const context = await newContext(browser(), { locale });
        const page = await context.newPage();
        try {
          await page.goto(app.url);
          await page.getByRole("button", { name: texts["boot.retry"] }).waitFor({ timeout: 60000 });
          await expectAccessible(page, `${locale} first run`);
          await page.screenshot({ path: artifactPath(`a11y-first-run-${locale}.png`), fullPage: true });
        } finally {
          await context.close();
        }
      }
    } finally {
      await app.stop();
      server.close();
    }
  });

  it("the bad-archive screen with a folder set aside, and the language model's download control before and after an offline try, have no critical or serious finding", async () => {
    const name = "open_jtalk_dic_utf_8-1.11.tar.gz";
    const badArchive = { ...fileOf("voicevox-ja", name, 20 * 1024, 12), unpack: "open_jtalk_dic_utf_8-1.11" };
    const goodArchive = {
      pack: "extra", name: "extra.tar.gz", unpack: "extra",
      body: tarGz([{ name: "extra/" }, { name: "extra/data.bin", body: "data" }]),
    };
    const font = fileOf("fonts", "font.otf", 8 * 1024, 14);
    const speech = fileOf("kokoro", "voice.onnx", 8 * 1024, 15);
    const model = fileOf("gemma4", "model.gguf", 8 * 1024, 16);
    const served = new PackServer([goodArchive]);
    const base = await served.listen();
    const gone = new PackServer([]);
    const nowhere = await gone.listen();
    gone.close();
    const dir = tempDir("tavrel-a11y-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), nowhere, [
      { id: "fonts", files: [font] },
      { id: "kokoro", files: [speech], purpose: "tts" },
      { id: "extra", files: [goodArchive], purpose: "extra", source: base },
      { id: "voicevox-ja", files: [badArchive], purpose: "tts-ja" },
      { id: "gemma4", files: [model], purpose: "llm" },
    ]);
    const models = join(dir, "models");
    writeFile(join(models, "fonts"), font.name, font.body);
    writeFile(join(models, "kokoro"), speech.name, speech.body);
    writeFile(join(models, "extra", "extra"), "mine.txt", Buffer.from("a person's own"));
    writeFile(join(models, "voicevox-ja"), name, badArchive.body);
    const app = await startApp({ manifest, models });
    try {
      for (const { locale, texts } of LOCALES) {
        const context = await newContext(browser(), { locale });
        const page = await context.newPage();
        const log = watchPage(page);
        try {
          await page.goto(app.url);
          await page.locator(".boot-cause").waitFor({ timeout: 60000 });
          await page.locator(".boot-card .set-aside").waitFor();
          await expectAccessible(page, `${locale} bad archive with a folder set aside`);
          await page.screenshot({ path: artifactPath(`a11y-bad-archive-${locale}.png`), fullPage: true });
          // Going on is kept by the core: only the last page goes on into the application.
          if (locale !== LOCALES[LOCALES.length - 1].locale) continue;
          await page.getByRole("button", { name: texts["boot.continueOthers"] }).click();
          await page.getByRole("button", { name: texts["start.demo"] }).click();
          await page.locator(".slide-card").waitFor();
          const languages = page.locator(".topbar .lang-bar select");
          await expect.poll(() => languages.isDisabled()).toBe(false);
          await languages.selectOption("add:ja");
          const control = page.getByRole("dialog").locator(".pack-get");
          await control.locator("button").waitFor();
          await expectAccessible(page, `${locale} the language model's download control`);
          await control.locator("button").click();
          await control.getByRole("alert").waitFor({ timeout: 60000 });
          await expectAccessible(page, `${locale} the language model's download failed offline`);
          await page.screenshot({ path: artifactPath(`a11y-pack-get-failed-${locale}.png`), fullPage: true });
          await expectClean(page, log);
        } finally {
          await context.close();
        }
      }
    } finally {
      await app.stop();
      served.close();
    }
  }, 120000);

  it("the demo's Export MP4 is reached by keyboard and says why it cannot be used; Template and Subtitles look unusable", async () => {
    const app = await startApp();
    try {
      for (const { locale, texts } of LOCALES) {
        const context = await newContext(browser(), { locale });
        const page = await context.newPage();
        const log = watchPage(page);
        const frames = recordFrames(page);
        try {
          await page.goto(app.url);
          await page.getByRole("button", { name: texts["start.demo"] }).click();
          await page.locator(".slide-card").waitFor();
          const button = page.getByRole("button", { name: texts["project.exportMp4"] });
          await tabTo(page, texts["project.exportMp4"]);
          expect(await button.evaluate((el) => el === document.activeElement)).toBe(true);
          expect(await button.getAttribute("aria-disabled")).toBe("true");
          // What a screen reader reads with it, and what shows beside it.
          const reason = texts["demo.exportReason"];
          expect(await button.evaluate((el) => document.getElementById(el.getAttribute("aria-describedby") ?? "")?.textContent)).toBe(reason);
          await page.locator(".project-bar").getByText(reason, { exact: true }).waitFor();
          await page.keyboard.press("Enter");
          await button.click({ force: true });
          const bar = page.locator(".project-bar");
          for (const control of [bar.locator("select"), bar.locator("input[type=checkbox]"), button]) {
            expect(Number(await control.evaluate((el) => getComputedStyle(el).opacity))).toBeLessThan(1);
          }
          expect(await bar.locator("select").isDisabled()).toBe(true);
          expect(await bar.locator("input[type=checkbox]").isDisabled()).toBe(true);
          await page.screenshot({ path: artifactPath(`a11y-demo-export-${locale}.png`) });
          expect(frames.commands.filter((c) => c.cmd === "ui_file_exists" || c.cmd === "export_render")).toEqual([]);
          await expectAccessible(page, `${locale} demo project bar`);
          await expectClean(page, log);
        } finally {
          await context.close();
        }
      }
    } finally {
      await app.stop();
    }
  });

  it("after a generation started from the keyboard the focus is on the first slide, not the page; the export dialog has no critical or serious finding", async () => {
    const dir = tempDir("tavrel-a11y-");
    const pptx = deck(dir, "Review");
    const app = await startApp({ ...voicedModels(dir), env: importEnv(OFFICE_FONTS) });
    const context = await newContext(browser(), { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const progress = countEvents(page, "project:progress");
    const generated = answered(page, "project_generate");
    try {
      await page.goto(app.url);
      await page.getByLabel("PPTX file").fill(pptx);
      await page.getByLabel("Output folder").fill(join(dir, "projects"));
      await page.getByRole("button", { name: "Create project" }).focus();
      await page.keyboard.press("Enter");
      await generationComplete(page, progress);
      const slide1 = page.getByRole("list", { name: "Slides" }).getByRole("button").first();
      await expect.poll(() => focusedText(page)).toMatch(/^button\.slide-item selected\|1/);
      expect(await slide1.evaluate((el) => el === document.activeElement)).toBe(true);
      // The next Tab stays in the cards, never back to the project bar.
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest(".cards-view"))).toBe(true);

      // A control the person is on keeps the focus through a run's end, though the run's last
      // load disables it for a moment.
      const template = page.locator(".project-bar select");
      await page.locator(".text-draft-note").getByRole("button", { name: "Retry with the model" }).click();
      await expect.poll(async () => {
        await template.focus();
        return template.evaluate((el) => el === document.activeElement);
      }).toBe(true);
      await expect.poll(generated, { timeout: GENERATION_STALL_MS }).toBe(2);
      await page.locator(".text-draft-note").getByRole("button", { name: "Retry with the model" }).waitFor();
      // The focus comes back once the store settles, in the frame after the control is enabled.
      await expect.poll(() => template.isEnabled()).toBe(true);
      await expect.poll(() => focusedText(page)).toMatch(/^select\./);

      // From the page's start the skip links reach the main actions: Export MP4 in two presses,
      // the selected slide's narration in three.
      for (const [path, target] of [[["Tab", "Enter"], "export-action"], [["Tab", "Tab", "Enter"], "narration-1"]] as const) {
        await page.locator(".topbar .product").click();
        for (const key of path) await page.keyboard.press(key);
        expect(await page.evaluate(() => document.activeElement?.id), path.join(" ")).toBe(target);
      }
      await page.locator(".topbar .product").click();
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Skip to Export");
      await page.screenshot({ path: artifactPath("a11y-skip-link-en-US.png") });
      await expectAccessible(page, "en-US workspace with a skip link shown");

      // A video of the default name exists: the export asks first, in a dialog.
      const recent = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!) as { path: string }[];
      writeFileSync(join(recent[0].path, "..", "Review.mp4"), "");
      for (const { locale, texts } of LOCALES) {
        await page.locator(".lang-select select").selectOption(locale);
        await page.getByRole("button", { name: texts["project.exportMp4"] }).click();
        const dialog = page.getByRole("dialog", { name: texts["export.conflictTitle"] });
        await dialog.waitFor();
        await expectAccessible(page, `${locale} export dialog`);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      }
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);
});
