// Leaving a project or the page through the real shell: Back while the project is generated,
// a project another window closes, narration typed just before a reload, and a source draft
// that is not saved.
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, newContext, shellPage, useBrowser, watchPage } from "./support/browser";
import { narration } from "./support/cards";
import {
  countEvents, deck, gatedProgram, GENERATION_STALL_MS, GENERATION_TIMEOUT_MS, generationComplete, importEnv, OFFICE_FONTS,
  tempDir, voicedModels, watchTexts,
} from "./support/fixtures";
import { enUS, type Messages } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";

const browser = useBrowser();

// Counts the answers the page receives, by command name.
function answers(page: Page): (cmd: string) => number {
  const sent = new Map<number, string>();
  const got = new Map<string, number>();
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.cmd === "string") sent.set(m.id, m.cmd);
      } catch {
        /* not ours */
      }
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        const cmd = sent.get(m.id);
        if (cmd && ("ok" in m || "err" in m)) got.set(cmd, (got.get(cmd) ?? 0) + 1);
      } catch {
        /* not ours */
      }
    });
  });
  return (cmd) => got.get(cmd) ?? 0;
}

describe("leaving a project through the real shell", () => {
  it("Back during a generation another page drives says it stopped; that page says the project was closed in another window, at the import (in Japanese) and while drafting, before the model answers", async () => {
    const server = process.env.TVRL_STANDIN_LLAMA_SERVER;
    if (!server) throw new Error("TVRL_STANDIN_LLAMA_SERVER is not set");
    const dir = tempDir("tavrel-leave-");
    const pptx = deck(dir, "Review");
    const { models, manifest } = voicedModels(dir);
    // The import waits for its converter's gate; slide 2's narration for `hold`.
    const soffice = gatedProgram(dir, "soffice", importEnv(OFFICE_FONTS).TVRL_SOFFICE);
    const hold = join(dir, "hold");
    const script = join(dir, "script.json");
    writeFileSync(script, JSON.stringify([1, 2, 3].map((n) => ({
      match: `narration for slide ${n} of 3 `, content: JSON.stringify({ title: `Slide ${n}`, narration: `Slide ${n} in words.` }),
      ...(n === 2 ? { hold } : {}),
    }))));
    writeFileSync(join(dir, "model.gguf"), "model");
    writeFileSync(join(dir, "mmproj.gguf"), "projector");
    const app = await startApp({
      models, manifest,
      env: {
        ...importEnv(OFFICE_FONTS), TVRL_SOFFICE: soffice.path, TVRL_LLAMA_SERVER: server, TVRL_LLM_MODEL: join(dir, "model.gguf"),
        TVRL_MMPROJ: join(dir, "mmproj.gguf"), TVRL_STANDIN_SCRIPT: script, TVRL_STANDIN_LIFETIME_S: "1200",
      },
    });
    // A Japanese page and an English one, each with its own profile.
    const pages = [];
    for (const locale of ["ja-JP", "en-US"]) {
      const context = await newContext(browser(), { locale });
      const page = await context.newPage();
      const log = watchPage(page);
      const answered = answers(page);
      await page.goto(app.url);
      pages.push({ context, page, log, answered, toasts: await watchTexts(page, ".toast"), errors: await watchTexts(page, ".banner.error") });
    }
    const [ja, en] = pages;
    const open = async (p: Page, texts: Messages, path: string) => {
      await p.getByLabel(texts["project.projectPath"]).fill(path);
      await p.getByRole("button", { name: texts["project.open"] }).click();
      await p.getByRole("region", { name: texts["generation.title"] }).waitFor({ timeout: GENERATION_STALL_MS });
    };
    const back = (p: Page, texts: Messages) => p.getByRole("button", { name: `← ${texts["action.back"]}` }).click();
    try {
      // The Japanese page creates the project; the English one opens it while its deck is read.
      await ja.page.getByLabel(jaJP["project.pptxPath"]).fill(pptx);
      await ja.page.getByLabel(jaJP["project.outputDir"]).fill(join(dir, "projects"));
      await ja.page.getByRole("button", { name: jaJP["project.create"] }).click();
      await ja.page.getByRole("region", { name: jaJP["generation.title"] }).waitFor({ timeout: 120000 });
      const project = (JSON.parse((await ja.page.evaluate(() => localStorage.getItem("tavrel.recent")))!) as { path: string }[])[0].path;
      await open(en.page, enUS, project);
      await back(en.page, enUS);
      await en.page.getByRole("heading", { name: enUS["start.title"] }).waitFor({ timeout: GENERATION_STALL_MS });
      await expect.poll(en.toasts).toContain(enUS["generation.stopped"]);
      // The page whose import the close stopped says why it is on the start screen, and nothing else.
      await ja.page.getByRole("heading", { name: jaJP["start.title"] }).waitFor({ timeout: GENERATION_STALL_MS });
      await expect.poll(ja.toasts).toContain(jaJP["project.closedElsewhere"]);
      expect(await ja.errors()).toEqual([]);
      await ja.page.screenshot({ path: artifactPath("leave-closed-elsewhere-import-ja-JP.png") });

      // Opened again, the English page drives the generation; the Japanese one follows it and leaves while slide 2 is drafted.
      writeFileSync(soffice.gate, "");
      const errors = (await en.errors()).length;
      await open(en.page, enUS, project);
      await expect.poll(() => en.page.locator(".generation .stage").textContent(), { timeout: GENERATION_STALL_MS })
        .toBe("Writing narration · 1/3 slides · Slide 2");
      const generated = en.answered("project_generate");
      await open(ja.page, jaJP, project);
      await back(ja.page, jaJP);
      await ja.page.getByRole("heading", { name: jaJP["start.title"] }).waitFor({ timeout: GENERATION_STALL_MS });
      await expect.poll(ja.toasts).toContain(jaJP["generation.stopped"]);
      // The page that drives the run is told of the close at once, while the model still holds slide 2.
      await en.page.getByRole("heading", { name: enUS["start.title"] }).waitFor({ timeout: GENERATION_STALL_MS });
      await expect.poll(en.toasts).toContain(enUS["project.closedElsewhere"]);
      // The model answers; the run ends at its next step, stopped by the close, and its answer says nothing more.
      writeFileSync(hold, "");
      await expect.poll(() => en.answered("project_generate"), { timeout: GENERATION_STALL_MS }).toBeGreaterThan(generated);
      expect((await en.errors()).slice(errors)).toEqual([]);
      expect(await ja.errors()).toEqual([]);
      for (const p of pages) await expectClean(p.page, p.log);
    } finally {
      writeFileSync(hold, "");
      for (const p of pages) await p.context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);

  it("Back during generation closes with feedback at once and no 'not found'; typed text survives a reload; a source draft asks", async () => {
    const dir = tempDir("tavrel-leave-");
    const pptx = deck(dir, "Review");
    const { models, manifest } = voicedModels(dir);
    const fonts = join(dir, "fonts");
    mkdirSync(fonts);
    copyFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", join(fonts, "DejaVuSans.ttf"));
    const app = await startApp({ models, manifest, env: importEnv(fonts) });
    const { context, page, log, frames } = await shellPage(browser());
    const answered = answers(page);
    const progress = countEvents(page, "project:progress");
    const start = page.getByRole("heading", { name: "Start with Tavrel" });
    try {
      await page.goto(app.url);
      const errors = await watchTexts(page, ".banner.error");
      const toasts = await watchTexts(page, ".toast");
      await page.getByLabel("PPTX file").fill(pptx);
      await page.getByLabel("Output folder").fill(join(dir, "projects"));
      await page.getByRole("button", { name: "Create project" }).click();
      await page.getByRole("region", { name: "Generating" }).waitFor({ timeout: 120000 });
      const project = (JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!) as { path: string }[])[0].path;

      // A card still waiting for the run says so, not that its narration changed.
      await page.locator(".slide-card .status-line .state").getByText("Waiting for generation…").waitFor();
      expect(await page.getByText("Narration changed — click Regenerate to renew the audio").count()).toBe(0);

      // Back while the deck is read: the close waits for the import's lock, and says so at once.
      const bar = await watchTexts(page, ".project-bar button");
      const pressed = Date.now();
      await page.getByRole("button", { name: "← Back" }).click();
      const closing = page.getByRole("button", { name: "Closing the project…" });
      await closing.or(start).first().waitFor({ timeout: 2000 });
      expect(Date.now() - pressed).toBeLessThan(2000);
      if (await closing.count()) await page.screenshot({ path: artifactPath("leave-back-during-generation-en-US.png"), fullPage: true });
      await start.waitFor({ timeout: GENERATION_STALL_MS });
      expect((await bar()).map((s) => s.trim())).toContain("Closing the project…");
      await expect.poll(toasts).toContain("Generation stopped");
      // The run's own commands end after the close; none of their answers is reported.
      await expect.poll(() => answered("project_import"), { timeout: GENERATION_STALL_MS }).toBe(1);
      if (frames.commands.some((c) => c.cmd === "project_generate")) {
        await expect.poll(() => answered("project_generate"), { timeout: GENERATION_STALL_MS }).toBe(1);
      }
      await expect.poll(() => answered("ir_get") + answered("demo_thumbnails")).toBeGreaterThan(0);
      expect(await errors()).toEqual([]);
      expect(await page.locator(".banner.error").count()).toBe(0);

      // Opened again, the project resumes its generation.
      await page.getByLabel("Project file (.tavpro)").fill(project, { timeout: 120000 });
      await page.getByRole("button", { name: "Open project" }).click({ timeout: 120000 });
      await page.locator(".project-bar").waitFor({ timeout: 120000 });
      await generationComplete(page, progress);
      // The run's end refreshes the project's state after its banner shows.
      await expect.poll(() => page.locator(".project-bar .project-line").textContent()).toMatch(/ · Ready$/);

      // Narration typed and the page reloaded at once: the text is on disk.
      const script = join(project, "ir", "story.md");
      await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(1).click();
      await narration(page).click();
      await narration(page).press("End");
      await page.keyboard.type(" Typed just before the reload.");
      await page.reload();
      await expect.poll(() => readFileSync(script, "utf8"), { timeout: 30000 }).toContain(" Typed just before the reload.");

      // An unsaved source draft: leaving asks first; kept, the page and its draft stay. The
      // reload came back to the project.
      await page.locator(".project-bar").waitFor({ timeout: 120000 });
      await expect.poll(() => narration(page).inputValue()).toContain(" Typed just before the reload.");
      await page.getByRole("tab", { name: "Source" }).click();
      const md = page.getByRole("textbox", { name: "story.md", exact: true });
      await md.locator(".cm-line").last().click();
      await page.keyboard.type(" Draft in the source view.");
      await page.getByText("Unsaved changes").waitFor();
      const asked: string[] = [];
      page.once("dialog", (d) => {
        asked.push(d.type());
        void d.dismiss();
      });
      await page.close({ runBeforeUnload: true });
      await expect.poll(() => asked).toEqual(["beforeunload"]);
      expect(page.isClosed()).toBe(false);
      expect(await md.textContent()).toContain("Draft in the source view.");
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS + 480000);
});
