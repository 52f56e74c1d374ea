// Narration a model did not write, and a script the core refuses for its size, through the real
// shell: a deck generated with the model packs present but no language-model server to start.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, shellPage, useBrowser } from "./support/browser";
import { narration } from "./support/cards";
import { deck, GENERATION_TIMEOUT_MS, generationComplete, importEnv, OFFICE_FONTS, tempDir, voicedModels } from "./support/fixtures";

const browser = useBrowser();

const uiLanguage = (page: Page, locale: string) => page.locator(".lang-select select").selectOption(locale);

describe("drafts through the real shell", () => {
  it("a language model never downloaded is said to be not installed; 'download again' only once its pack was in place", async () => {
    const dir = tempDir("tavrel-drafts-");
    const pptx = deck(dir, "Review");
    const { models, manifest } = voicedModels(dir);
    // This machine never had the language-model pack: the manifest lists the others only.
    const listed = JSON.parse(readFileSync(manifest, "utf8")) as { packs: { id: string }[] };
    listed.packs = listed.packs.filter((p) => p.id !== "gemma4");
    writeFileSync(manifest, JSON.stringify(listed));
    rmSync(join(models, "gemma4"), { recursive: true, force: true });
    const app = await startApp({ models, manifest, env: importEnv(OFFICE_FONTS) });
    const { context, page, log, frames } = await shellPage(browser());
    const progress = () => frames.events.filter((e) => e.event === "project:progress").length;
    try {
      await page.goto(app.url);
      await page.getByLabel("PPTX file").fill(pptx);
      await page.getByLabel("Output folder").fill(join(dir, "projects"));
      await page.getByRole("button", { name: "Create project" }).click();
      await generationComplete(page, progress);
      const summary = page.getByRole("region", { name: "Generation complete" });
      await summary.getByRole("group", { name: "Drafted from slide text" }).waitFor();
      // By its place, as the region's and group's names change with the UI language.
      const reason = page.locator(".generation .text-drafts li");
      expect(await reason.evaluate((li) => li.firstChild?.textContent)).toBe(
        "The language model is not installed yet. Download the language-model pack, then retry.",
      );
      expect(await reason.textContent()).not.toContain("again");
      await uiLanguage(page, "ja-JP");
      await expect.poll(() => reason.evaluate((li) => li.firstChild?.textContent)).toBe(
        "言語モデルはまだ入っていません。言語モデルのパックをダウンロードしてから、やり直してください。",
      );
      await uiLanguage(page, "en-US");

      // Once verified here, its file since gone: now it is to be downloaded again.
      mkdirSync(join(models, "gemma4"), { recursive: true });
      writeFileSync(join(models, "gemma4", ".tvrl-pack.json"), JSON.stringify({ version: "1", files: {} }));
      await summary.getByRole("button", { name: "Retry with the model" }).click();
      await expect.poll(() => reason.evaluate((li) => li.firstChild?.textContent), { timeout: 60000 }).toBe(
        "The language model's file is missing. Download the language-model pack again, then retry.",
      );
      await uiLanguage(page, "ja-JP");
      await expect.poll(() => reason.evaluate((li) => li.firstChild?.textContent)).toBe(
        "言語モデルのファイルがありません。言語モデルのパックをもう一度ダウンロードしてから、やり直してください。",
      );
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);

  it("slides read from their text say so and why, the model chip is not ready, Retry asks again, one slide's retry speaks of one slide; an oversized script is refused with its own label and leaves nothing stuck", async () => {
    const dir = tempDir("tavrel-drafts-");
    const pptx = deck(dir, "Review");
    const app = await startApp({ ...voicedModels(dir), env: importEnv(OFFICE_FONTS) });
    const { context, page, log, frames } = await shellPage(browser());
    const progress = () => frames.events.filter((e) => e.event === "project:progress").length;
    try {
      await page.goto(app.url);
      await page.getByLabel("PPTX file").fill(pptx);
      await page.getByLabel("Output folder").fill(join(dir, "projects"));
      await page.getByRole("button", { name: "Create project" }).click();
      await generationComplete(page, progress);

      // The summary names the slides and the way forward; each card says it of its slide.
      const summary = page.getByRole("region", { name: "Generation complete" });
      const drafts = summary.getByRole("group", { name: "Drafted from slide text" });
      await drafts.waitFor();
      expect(await drafts.locator("strong").textContent()).toBe(
        "Slides 1, 2, 3: the narration reads out the slide text; the language model did not write it.",
      );
      // The reason in words; the core's text and the setting that names the program wait
      // behind Details.
      const reason = drafts.locator("li");
      expect(await reason.count()).toBe(1);
      expect(await reason.evaluate((li) => li.firstChild?.textContent)).toBe(
        "The program that runs the language model (llama.cpp's llama-server) is not installed. Install it, then retry.",
      );
      expect(await reason.locator(".tech-details pre").textContent()).toBe(
        "error.llm.server_missing\nllama-server not found: set TVRL_LLAMA_SERVER\nThe setting TVRL_LLAMA_SERVER names the llama-server program to use.",
      );
      expect(await page.locator(".slide-card .text-draft").textContent()).toBe(
        "Read from the slide text, not written by the language model: The program that runs the language model (llama.cpp's llama-server) is not installed. Install it, then retry.",
      );
      const chip = page.locator('.chips .chip[data-pack="gemma4"]');
      expect(await chip.locator(".chip-id").textContent()).toBe("Language model");
      expect(await chip.locator(".chip-state").textContent()).toBe("cannot run");
      expect(await chip.getAttribute("title")).toContain("llama-server");
      const ready = frames.events.filter((e) => e.event === "project:progress" && (e.payload as { stage: string }).stage === "ready");
      expect(ready.map((e) => (e.payload as { text_draft?: string }).text_draft)).toEqual(Array(3).fill("error.llm.server_missing"));
      await page.screenshot({ path: artifactPath("drafts-text-en-US.png"), fullPage: true });

      await uiLanguage(page, "ja-JP");
      await expect.poll(() => page.locator(".generation .text-drafts strong").textContent()).toBe(
        "スライド 1, 2, 3：ナレーションはスライドの文字を読み上げたもので、言語モデルが書いたものではありません。",
      );
      expect(await page.locator(".generation .text-drafts li").first().textContent()).toMatch(/^言語モデルを動かすプログラム（llama.cpp の llama-server）がインストールされていません。インストールしてから、やり直してください。詳細/);
      expect(await chip.locator(".chip-id").textContent()).toBe("言語モデル");
      expect(await chip.locator(".chip-state").textContent()).toBe("実行できません");
      await page.screenshot({ path: artifactPath("drafts-text-ja-JP.png"), fullPage: true });

      // Retry asks for the same slides again; still without a server, it says so again.
      await uiLanguage(page, "en-US");
      const runs = () => frames.commands.filter((c) => c.cmd === "project_generate");
      await summary.getByRole("button", { name: "Retry with the model" }).click();
      await expect.poll(() => runs().length).toBe(2);
      expect(runs()[1].args).toEqual({ project_id: (runs()[0].args as { project_id: string }).project_id, redraft: [1, 2, 3] });
      await generationComplete(page, progress);
      await drafts.waitFor();
      expect(await drafts.locator("strong").textContent()).toMatch(/^Slides 1, 2, 3:/);

      // One slide asked again from its card: the summary speaks of one slide.
      await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(1).click();
      await page.locator(".text-draft-note").getByRole("button", { name: "Retry with the model" }).click();
      await expect.poll(() => runs().length).toBe(3);
      expect(runs()[2].args).toEqual({ project_id: (runs()[0].args as { project_id: string }).project_id, redraft: [2] });
      await generationComplete(page, progress);
      await drafts.waitFor();
      await expect.poll(() => drafts.locator("strong").textContent()).toBe(
        "Slide 2: the narration reads out the slide text; the language model did not write it.",
      );
      await page.screenshot({ path: artifactPath("drafts-one-slide-en-US.png") });
      await uiLanguage(page, "ja-JP");
      await expect.poll(() => page.locator(".generation .text-drafts strong").textContent()).toBe(
        "スライド 2：ナレーションはスライドの文字を読み上げたもので、言語モデルが書いたものではありません。",
      );
      await page.screenshot({ path: artifactPath("drafts-one-slide-ja-JP.png") });
      await uiLanguage(page, "en-US");

      // A script over the size limit: its own label and text, the card says it is not saved, no
      // save is sent again, Back leaves, and the file keeps its text.
      const recent = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!) as { path: string }[];
      const script = join(recent[0].path, "ir", "story.md");
      const before = readFileSync(script, "utf8");
      const saves = () => frames.commands.filter((c) => c.cmd === "ir_update_story").length;
      await page.getByRole("list", { name: "Slides" }).getByRole("button").first().click();
      await narration(page).fill("Far too long a narration. ".repeat(173100));
      const card = page.locator(".slide-card");
      await card.locator(".status-line .state").getByText("Not saved — the file is unchanged").waitFor();
      expect(saves()).toBe(1);
      const problem = card.locator(".problems li").first();
      expect(await problem.locator("strong").textContent()).toBe("Script too large：");
      expect(await problem.textContent()).toMatch(/Script too large：The script is \d+ bytes; the limit is 4194304 bytes \(4 MiB\)/);
      const back = page.locator(".project-bar > button").first();
      expect(await back.isEnabled()).toBe(true);
      await page.screenshot({ path: artifactPath("drafts-too-large-en-US.png"), fullPage: true });
      await uiLanguage(page, "ja-JP");
      await expect.poll(() => problem.locator("strong").textContent()).toBe("台本が大きすぎます：");
      expect(await problem.textContent()).toMatch(/台本は \d+ バイトで、上限の 4194304 バイト（4 MiB）を超えています/);
      expect(await card.locator(".status-line .state").textContent()).toBe("保存されていません。ファイルは変更されていません");
      await page.screenshot({ path: artifactPath("drafts-too-large-ja-JP.png"), fullPage: true });

      expect(await page.getByRole("alert").filter({ hasText: "E401" }).count()).toBe(1);
      await back.click();
      await page.locator(".start").waitFor();
      // The refusal was about the project left behind: the start screen does not carry it.
      expect(await page.locator(".banner.error").count()).toBe(0);
      expect(saves()).toBe(1);
      expect(readFileSync(script, "utf8")).toBe(before);
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);
});
