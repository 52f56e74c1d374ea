// Leaving a project or the page through the real shell: Back while the project is generated,
// narration typed just before a reload, and a source draft that is not saved.
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, shellPage, useBrowser } from "./support/browser";
import { narration } from "./support/cards";
import {
  countEvents, deck, GENERATION_STALL_MS, GENERATION_TIMEOUT_MS, generationComplete, importEnv, tempDir, voicedModels,
  watchTexts,
} from "./support/fixtures";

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
