// A generated project through the real shell: its header says what its state means, in the UI's
// language; narration a person typed stays when the project is opened again, and so does the note of a narration read from the slide text (after a restart
// too) until the slide is edited; a project folder moved away while open leads back to the
// start screen.
import { copyFileSync, mkdirSync, readFileSync, renameSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, shellPage, useBrowser } from "./support/browser";
import { narration } from "./support/cards";
import { createFromStart, deck, GENERATION_TIMEOUT_MS, importEnv, tempDir, voicedModels } from "./support/fixtures";
import { enUS } from "../../src/i18n/messages/en-US";

const browser = useBrowser();

describe("a generated project opened again", () => {
  it("says its state in words and keeps what a person typed and what it was told of drafts read from the slide text, and never shows a moved folder's old documents", async () => {
    const dir = tempDir("tavrel-reopen-");
    const pptx = deck(dir, "Review");
    const { models, manifest } = voicedModels(dir);
    const fonts = join(dir, "fonts");
    mkdirSync(fonts);
    copyFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", join(fonts, "DejaVuSans.ttf"));
    let app = await startApp({ models, manifest, env: importEnv(fonts) });
    const { context, page, frames } = await shellPage(browser());
    const slides = () => page.getByRole("list", { name: "Slides" }).getByRole("button");
    // The start screen's fields wait while the store is busy (the demo's voice list on a loaded machine).
    const openFromStart = async (path: string) => {
      await page.getByLabel("Project file (.tavpro)").fill(path, { timeout: 120000 });
      await page.getByRole("button", { name: "Open project" }).click({ timeout: 120000 });
    };
    try {
      await createFromStart(page, app.url, pptx, join(dir, "projects"));
      const recent = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!) as { path: string }[];
      const project = recent[0].path;
      const script = join(project, "ir", "story.md");

      // Without a language-model server every slide was read from its text, and each card says so.
      const said = `${enUS["card.textDraft"]} ${enUS["error.llm.server_missing"]}`;
      const card = (n: number) => page.getByRole("article", { name: enUS["card.slide"].replace("{slide}", String(n)) });
      const notes = async () => {
        const out: string[] = [];
        for (let n = 1; n <= 3; n++) {
          await slides().nth(n - 1).click();
          await card(n).waitFor();
          const note = card(n).locator(".text-draft");
          out.push((await note.count()) ? (await note.textContent()) ?? "" : "");
        }
        return out;
      };
      expect(await notes()).toEqual([said, said, said]);
      expect(await card(3).getByRole("button", { name: enUS["generation.redraft"] }).count()).toBe(1);

      // Slide 2's narration replaced by typing, without a focus directive; autosaved.
      await slides().nth(1).click();
      await narration(page).fill("We sold more this year.");
      await expect.poll(() => readFileSync(script, "utf8"), { timeout: 30000 }).toContain("We sold more this year.");
      const saved = readFileSync(script, "utf8");

      await page.getByRole("button", { name: "← Back" }).click();
      await openFromStart(project);
      await page.locator(".project-bar").waitFor({ timeout: 120000 });
      // The header names the project and what its state means, in the UI's language.
      const header = page.locator(".project-bar .project-line");
      const ready = { "en-US": "Review · Ready", "ja-JP": "Review · 準備完了", "zh-CN": "Review · 已就绪" } as const;
      for (const locale of ["ja-JP", "zh-CN", "en-US"] as const) {
        await page.locator(".lang-select select").selectOption(locale);
        await expect.poll(() => header.textContent()).toBe(ready[locale]);
        expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe(ready[locale]);
        if (locale !== "zh-CN") await page.screenshot({ path: artifactPath(`reopen-header-${locale}.png`) });
      }
      await slides().nth(1).click();
      expect(await narration(page).inputValue()).toBe("We sold more this year.");
      expect(frames.commands.filter((c) => c.cmd === "project_generate")).toHaveLength(1);
      expect(await page.locator(".generation").count()).toBe(0);
      expect(readFileSync(script, "utf8")).toBe(saved);
      // The typed slide is no longer one read from its text; the others still say so.
      expect(await notes()).toEqual([said, "", said]);

      // After a restart of the application too.
      await page.getByRole("button", { name: "← Back" }).click();
      await page.getByLabel("Project file (.tavpro)").waitFor();
      await app.stop();
      app = await startApp({ models, manifest, env: importEnv(fonts) });
      await page.goto(app.url);
      await openFromStart(project);
      await page.locator(".project-bar").waitFor({ timeout: 120000 });
      expect(await notes()).toEqual([said, "", said]);
      await page.screenshot({ path: artifactPath("reopen-text-draft-note-en-US.png"), fullPage: true });

      // The folder moved while open: the next request leads back to the start screen.
      const moved = join(dir, "elsewhere.tavpro");
      renameSync(project, moved);
      await page.getByLabel("Template").selectOption("corporate_clean_v1", { timeout: 120000 });
      await page.getByLabel("PPTX file").waitFor({ timeout: 120000 });
      expect(await page.locator(".project-bar").count()).toBe(0);
      const banner = page.locator(".banner.error");
      expect(await banner.textContent()).toContain("E402");
      expect(await banner.textContent()).toContain(`project folder is gone: ${project}`);
      await page.screenshot({ path: artifactPath("reopen-moved-folder-en-US.png"), fullPage: true });

      // Its old path from the start screen: not found, nothing else shown.
      await page.getByRole("button", { name: "Close" }).first().click();
      await openFromStart(project);
      await expect.poll(() => page.locator(".banner.error").textContent(), { timeout: 20000 }).toContain("E402");
      expect(await page.locator(".project-bar").count()).toBe(0);
      expect(readFileSync(join(moved, "ir", "story.md"), "utf8")).toBe(saved);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS + 480000);
});
