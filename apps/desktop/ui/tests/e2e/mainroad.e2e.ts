// The whole road on the real shell, everything real but the model files: a three-slide deck
// becomes a project, is generated and voiced, previewed with its audio and exported to MP4.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { startApp, type App } from "./support/app";
import { artifactPath, expectClean, shellPage, useBrowser, type Frames, type PageLog } from "./support/browser";
import { outsideViewport, scrollEverything, shownUnder } from "./support/layout";
import {
  deck, EXPORT_STALL_MS, GENERATION_TIMEOUT_MS, generationComplete, importEnv, ROAD_TIMEOUT_MS, tempDir, voicedModels, waitWhileMoving,
} from "./support/fixtures";

const NOTO = "/usr/share/fonts/opentype/noto";

const browser = useBrowser();

// Seconds of the video file, as ffprobe reads its container.
function probeSeconds(file: string): number {
  const probe = spawnSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file], { encoding: "utf8" });
  if (probe.status !== 0) throw new Error(`ffprobe failed: ${probe.stderr}`);
  return Number(probe.stdout.trim());
}

// Seconds of the project's stored slide timelines, summed over every language folder found.
function timelineSeconds(project: string): number {
  const root = join(project, "cache", "timeline");
  let frames = 0;
  let fps = 30;
  for (const lang of readdirSync(root)) {
    for (const file of readdirSync(join(root, lang)).filter((f) => /^slide_\d{3}\.json$/.test(f))) {
      const t = JSON.parse(readFileSync(join(root, lang, file), "utf8")) as { duration_frames: number; fps: number };
      frames += t.duration_frames;
      fps = t.fps;
    }
  }
  return frames / fps;
}

describe("main road", () => {
  // The road's application, page and video, kept for the checks after the export.
  let road: { app: App; context: BrowserContext; page: Page; log: PageLog; frames: Frames; dir: string; video: string } | null = null;
  afterAll(async () => {
    if (!road) return;
    const { context, app, dir } = road;
    await context.close();
    try {
      await app.stop();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("a deck becomes a voiced project, is previewed with its audio and exported to an MP4 of the timelines' length", async () => {
    const dir = tempDir("tavrel-mainroad-");
    const pptx = deck(dir, "Review");
    const { models, manifest } = voicedModels(dir);
    const fonts = existsSync(NOTO) ? NOTO : join(dir, "fonts");
    mkdirSync(fonts, { recursive: true });
    const app = await startApp({
      models, manifest,
      env: { ...importEnv(fonts), TVRL_CHROME: process.env.TVRL_CHROMIUM ?? "/usr/bin/chromium", TVRL_FFMPEG: "/usr/bin/ffmpeg" },
    });
    const { context, page, log, frames } = await shellPage(browser());
    road = { app, context, page, log, frames, dir, video: join(dir, "Review.mp4") };
    await page.goto(app.url);
    await page.getByLabel("PPTX file").fill(pptx);
    await page.getByRole("button", { name: "Create project" }).click();
    const events = (name: string) => () => frames.events.filter((e) => e.event === name).length;
    await generationComplete(page, events("project:progress")).catch(async (e) => {
      await page.screenshot({ path: artifactPath("mainroad-generation-failure.png"), fullPage: true });
      throw e;
    });
    expect(await page.locator(".generation .warnings li").count()).toBe(0);

    await page.getByRole("list", { name: "Slides" }).getByRole("button").first().click();
    await page.locator(".card-head .preview-button").click();
    const dialog = page.getByRole("dialog", { name: /^Preview of slide 1 / });
    await dialog.waitFor({ timeout: 60000 });
    expect(await dialog.locator(".preview-tags").textContent()).toContain("With voice");
    // The clock follows the audio element's time.
    await expect.poll(() => page.evaluate(() => document.querySelector("audio")?.currentTime ?? 0), { timeout: 20000 }).toBeGreaterThan(0.5);
    const [audioMs, slider] = await page.evaluate(() => [
      document.querySelector("audio")!.currentTime * 1000,
      Number((document.querySelector(".preview-controls input") as HTMLInputElement).value),
    ]);
    expect(Math.abs(audioMs - slider)).toBeLessThan(400);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Export MP4" }).click();
    const result = page.getByRole("region", { name: "Export finished" });
    await waitWhileMoving(result, events("export:progress"), EXPORT_STALL_MS);
    expect(await result.getByText("Saved Review.mp4").count()).toBe(1);
    expect(await result.locator(".export-folder").textContent()).toBe(`in ${dir}`);
    await page.screenshot({ path: artifactPath("mainroad-result-en-US.png") });
    // The project line says the video was exported.
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Video exported");
    // Export MP4 had the focus: the result's Play has it now. From the page's start, the skip links
    // reach Play in three presses.
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Play");
    await page.locator(".topbar .product").click();
    for (const [key, focused] of [["Tab", "Skip to Export"], ["Tab", "Skip to the export result"], ["Enter", "Play"]]) {
      await page.keyboard.press(key);
      expect(await page.evaluate(() => document.activeElement?.textContent), `${key} to ${focused}`).toBe(focused);
    }
    // The result banner covers neither the card's narration field nor its last line, at the top or
    // scrolled as far as it goes.
    for (const viewport of [{ width: 1366, height: 768 }, { width: 1024, height: 640 }]) {
      await page.setViewportSize(viewport);
      const tag = `${viewport.width}x${viewport.height}`;
      const field = ".slide-card .narration textarea";
      await scrollEverything(page, "start");
      await page.locator(field).focus();
      const typing = await shownUnder(page, field, ".banner");
      expect(typing.shown.height, `${tag}: the focused field shows`).toBeGreaterThan(40);
      expect(typing.under, `${tag}: the field at the top`).toEqual([]);
      await scrollEverything(page, "end");
      expect((await shownUnder(page, field, ".banner")).under, `${tag}: the field at the end`).toEqual([]);
      const end = await shownUnder(page, ".slide-card .card-right > :last-child", ".banner");
      expect(end.under, `${tag}: the last line at the end`).toEqual([]);
      expect(end.shown, `${tag}: the last line shows whole at the end`).toEqual(end.box);
      await page.screenshot({ path: artifactPath(`mainroad-result-room-${tag}.png`) });
      await page.locator(field).evaluate((el: HTMLElement) => el.blur());
    }
    await page.setViewportSize({ width: 1180, height: 820 });

    const recent = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!) as { path: string }[];
    const project = recent[0].path;
    const video = join(dir, "Review.mp4");
    expect(existsSync(video)).toBe(true);
    expect(Math.abs(probeSeconds(video) - timelineSeconds(project))).toBeLessThan(0.5);
    const render = frames.commands.find((c) => c.cmd === "export_render");
    expect(render?.args).toEqual({ project_id: expect.any(String), output_path: video });
    await expectClean(page, log);
  }, ROAD_TIMEOUT_MS);

  it("after the export: Show in folder says where the video is; the overwrite dialog keeps Tab, gives the focus back, saves under a typed name and fits 1024×640 and 683×384 in English and Japanese", async () => {
    if (!road) throw new Error("the road did not run");
    const { page, log, frames, dir, video } = road;
    const result = page.getByRole("region", { name: "Export finished" });
    // The headless shell opens no file manager: the banner names the file instead.
    await result.getByRole("button", { name: "Show in folder" }).click();
    await result.getByRole("status").getByText(`No file manager could be opened here. The video is at ${video}`, { exact: true }).waitFor();

    const exportButton = page.getByRole("button", { name: "Export MP4" });
    const dialog = page.getByRole("dialog", { name: "A file with this name exists" });
    const focused = () => page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      return { inDialog: !!el?.closest("[role=dialog]"), text: el?.textContent?.trim() ?? "", tag: el?.tagName ?? "" };
    });
    // Tab and Shift+Tab go round the dialog's buttons; Escape and Enter on Cancel give the
    // focus back to Export MP4.
    for (const close of ["Escape", "Enter"]) {
      await exportButton.focus();
      await page.keyboard.press("Enter");
      await dialog.waitFor();
      const seen = new Set<string>();
      for (let i = 0; i < 7; i++) {
        await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
        const f = await focused();
        expect(f.inDialog, `Tab ${i + 1}: ${f.tag} ${f.text}`).toBe(true);
        seen.add(f.text);
      }
      expect([...seen].sort()).toEqual(["Cancel", "Overwrite", "Save as…"]);
      await page.getByRole("button", { name: "Cancel" }).focus();
      await page.keyboard.press(close);
      await dialog.waitFor({ state: "detached" });
      expect(await exportButton.evaluate((el) => el === document.activeElement), close).toBe(true);
    }

    // At 1024×640 and 683×384, in English and Japanese, every control of the dialog is inside
    // the window and the page does not scroll sideways.
    for (const locale of ["en-US", "ja-JP"]) {
      await page.locator(".lang-select select").selectOption(locale);
      for (const viewport of [{ width: 1024, height: 640 }, { width: 683, height: 384 }]) {
        await page.setViewportSize(viewport);
        const tag = `${locale}-${viewport.width}x${viewport.height}`;
        expect(await outsideViewport(page), `workspace ${tag}`).toEqual([]);
        await page.locator(".export-button").click();
        await page.locator("[role=dialog]").waitFor();
        expect(await outsideViewport(page, "[role=dialog]"), `dialog ${tag}`).toEqual([]);
        await page.screenshot({ path: artifactPath(`mainroad-overwrite-${tag}.png`) });
        await page.keyboard.press("Escape");
        await page.locator("[role=dialog]").waitFor({ state: "detached" });
      }
    }
    await page.locator(".lang-select select").selectOption("en-US");
    await page.setViewportSize({ width: 1180, height: 820 });

    // Save as without file dialogs: a file name in the video's folder; a bad or taken name is
    // refused in words, a new one is exported to.
    await exportButton.click();
    await dialog.getByRole("button", { name: "Save as…" }).click();
    const name = dialog.getByLabel("File name");
    await name.waitFor();
    expect(await name.inputValue()).toBe("Review.mp4");
    expect(await dialog.getByText(`Saved in ${dir}`, { exact: true }).count()).toBe(1);
    await name.press("Enter");
    await dialog.getByRole("alert").getByText("A file with this name exists too; choose another name.").waitFor();
    await name.fill("../elsewhere");
    await name.press("Enter");
    await dialog.getByRole("alert").getByText("Type a file name without / or \\.").waitFor();
    await name.fill("Second take");
    await page.screenshot({ path: artifactPath("mainroad-save-as-en-US.png") });
    await dialog.getByRole("button", { name: "Save with this name" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => frames.commands.filter((c) => c.cmd === "export_render").map((c) => (c.args as { output_path: string }).output_path))
      .toEqual([video, join(dir, "Second take.mp4")]);
    // Every frame is the road's: the second video is quick.
    const exports = () => frames.events.filter((e) => e.event === "export:progress").length;
    await waitWhileMoving(page.getByRole("region", { name: "Export finished" }).getByText("Saved Second take.mp4"), exports, EXPORT_STALL_MS);
    expect(existsSync(join(dir, "Second take.mp4"))).toBe(true);
    await expectClean(page, log);
  }, GENERATION_TIMEOUT_MS);
});
