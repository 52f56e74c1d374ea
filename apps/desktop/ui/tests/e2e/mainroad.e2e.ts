// The whole road on the real shell, everything real but the model files: a three-slide deck
// becomes a project, is generated and voiced, previewed with its audio and exported to MP4.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, shellPage, useBrowser } from "./support/browser";
import { deck, EXPORT_STALL_MS, generationComplete, importEnv, ROAD_TIMEOUT_MS, tempDir, voicedModels, waitWhileMoving } from "./support/fixtures";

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
    try {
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

      const recent = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!) as { path: string }[];
      const project = recent[0].path;
      const video = join(dir, "Review.mp4");
      expect(existsSync(video)).toBe(true);
      expect(Math.abs(probeSeconds(video) - timelineSeconds(project))).toBeLessThan(0.5);
      const render = frames.commands.find((c) => c.cmd === "export_render");
      expect(render?.args).toEqual({ project_id: expect.any(String), output_path: video });
      await expectClean(page, log);
    } finally {
      await context.close();
      try {
        await app.stop();
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    }
  }, ROAD_TIMEOUT_MS);
});
