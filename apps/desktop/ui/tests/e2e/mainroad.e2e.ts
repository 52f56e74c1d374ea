// The whole road on the real shell, everything real but the model files: a three-slide deck
// becomes a project, is generated and voiced, previewed with its audio and exported to MP4.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { tempDir, voicedModels } from "./support/fixtures";

const PDFIUM = process.env.TVRL_PDFIUM || fileURLToPath(new URL("../../../../../third_party/pdfium/libpdfium.so", import.meta.url));

const NOTO = "/usr/share/fonts/opentype/noto";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const SLIDES = [
  ["2026 Business Review", "Revenue grew steadily this year"],
  ["Quarterly revenue", "Revenue and profit rose in every quarter"],
  ["Thank you", "Questions and next steps"],
];

// A three-slide deck written as a flat OpenDocument presentation and turned into
// <dir>/<name>.pptx by the office converter itself.
function officeDeck(dir: string, name: string): string {
  const esc = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;");
  const box = (y: number, text: string) =>
    `<draw:frame svg:x="2.032cm" svg:y="${y.toFixed(3)}cm" svg:width="21.336cm" svg:height="2.858cm"><draw:text-box>` +
    `<text:p text:style-name="P1">${esc(text)}</text:p></draw:text-box></draw:frame>`;
  const pages = SLIDES.map(([title, body], i) =>
    `<draw:page draw:name="s${i + 1}" draw:style-name="dp1" draw:master-page-name="Default">${box(1.429, title)}${box(6.429, body)}</draw:page>`).join("\n");
  const ns = (p: string, u: string) => `xmlns:${p}="urn:oasis:names:tc:opendocument:xmlns:${u}"`;
  const fodp = `<?xml version="1.0" encoding="UTF-8"?>
<office:document ${ns("office", "office:1.0")} ${ns("style", "style:1.0")} ${ns("text", "text:1.0")} ${ns("draw", "drawing:1.0")}
 ${ns("fo", "xsl-fo-compatible:1.0")} ${ns("svg", "svg-compatible:1.0")} ${ns("presentation", "presentation:1.0")}
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:styles/><office:automatic-styles>
<style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="25.400cm" fo:page-height="14.288cm" style:print-orientation="landscape"/></style:page-layout>
<style:style style:name="dp1" style:family="drawing-page"/>
<style:style style:name="P1" style:family="paragraph"><style:text-properties fo:font-size="28pt"/></style:style>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1" draw:style-name="dp1"/></office:master-styles>
<office:body><office:presentation>
${pages}
</office:presentation></office:body></office:document>
`;
  writeFileSync(join(dir, `${name}.fodp`), fodp);
  const made = spawnSync("soffice", [`-env:UserInstallation=file://${join(dir, "office-profile")}`, "--headless", "--invisible", "--norestore",
    "--convert-to", "pptx", "--outdir", dir, join(dir, `${name}.fodp`)], { encoding: "utf8", timeout: 240000 });
  const pptx = join(dir, `${name}.pptx`);
  if (!existsSync(pptx)) throw new Error(`no ${name}.pptx: ${made.stdout}${made.stderr}`);
  return pptx;
}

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
    const pptx = officeDeck(dir, "Review");
    const { models, manifest } = voicedModels(dir);
    const fonts = existsSync(NOTO) ? NOTO : join(dir, "fonts");
    mkdirSync(fonts, { recursive: true });
    const app = await startApp({
      models, manifest, fonts,
      env: { TVRL_PDFIUM: PDFIUM, TVRL_SOFFICE: "/usr/bin/soffice", TVRL_CHROME: process.env.TVRL_CHROMIUM ?? "/usr/bin/chromium", TVRL_FFMPEG: "/usr/bin/ffmpeg" },
    });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    try {
      await page.goto(app.url);
      await page.getByLabel("PPTX file").fill(pptx);
      await page.getByRole("button", { name: "Create project" }).click();
      await page.getByRole("region", { name: "Generation complete" }).waitFor({ timeout: 240000 }).catch(async (e) => {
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
      await result.waitFor({ timeout: 180000 });
      expect(await result.getByText("Saved Review.mp4").count()).toBe(1);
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
      await app.stop();
    }
  }, 420000);
});
