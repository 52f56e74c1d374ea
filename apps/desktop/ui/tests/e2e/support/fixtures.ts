// Files the real-shell tests start the application with, made by the fixture tool built
// with the tests: three-slide decks and a voiced models folder with its test manifest.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll } from "vitest";

const TOOL = process.env.TVRL_UI_FIXTURE ?? "";

function run(args: string[]): void {
  if (!TOOL) throw new Error("TVRL_UI_FIXTURE is not set");
  const made = spawnSync(TOOL, args, { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`tvrl_ui_fixture ${args.join(" ")} failed: ${made.stderr}`);
}

// Folders made here are removed after the importing test file's last test.
const made: string[] = [];
afterAll(() => {
  for (const dir of made.splice(0)) rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix = "tavrel-ui-fixture-"): string {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  made.push(dir);
  return dir;
}

// A three-slide deck at <dir>/<name>.pptx; Chinese text with `chinese`.
export function deck(dir: string, name = "Review", chinese = false): string {
  const path = join(dir, `${name}.pptx`);
  run(chinese ? ["deck", path, "zh"] : ["deck", path]);
  return path;
}

// Every pack ready, the kokoro pack holding the speech stand-in models, so voicing works.
export function voicedModels(dir: string): { models: string; manifest: string } {
  const models = join(dir, "models");
  const manifest = join(dir, "manifest.json");
  run(["voiced-models", models, manifest]);
  return { models, manifest };
}

// Import (office converter) and generation of three slides take a while on a loaded machine:
// how long a test waits for "Generation complete", and the whole test's time-out.
export const GENERATION_WAIT_MS = 180000;
export const GENERATION_TIMEOUT_MS = 200000;

// Creates a project from the start screen at `url` and waits until its generation is complete.
export async function createFromStart(page: Page, url: string, pptx: string, outputDir: string): Promise<void> {
  await page.goto(url);
  await page.getByLabel("PPTX file").fill(pptx);
  await page.getByLabel("Output folder").fill(outputDir);
  await page.getByRole("button", { name: "Create project" }).click();
  await page.getByRole("region", { name: "Generation complete" }).waitFor({ timeout: GENERATION_WAIT_MS });
}

// Records every text the element matching `selector` shows, from now on; the answer reads them.
export async function watchTexts(page: Page, selector: string): Promise<() => Promise<string[]>> {
  const key = `__texts_${Math.random().toString(36).slice(2)}`;
  await page.evaluate(
    ([sel, name]) => {
      const seen: string[] = [];
      (window as unknown as Record<string, string[]>)[name] = seen;
      const note = () => {
        const text = document.querySelector(sel)?.textContent ?? "";
        if (text && seen[seen.length - 1] !== text) seen.push(text);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      note();
    },
    [selector, key] as const,
  );
  return () => page.evaluate((name) => (window as unknown as Record<string, string[]>)[name], key);
}

// Presses Tab until the focused element is the one named ("radio": any radio button), at most
// `limit` times.
export async function tabTo(page: Page, name: string, limit = 30): Promise<void> {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el) return "";
      if ((el as HTMLInputElement).type === "radio") return "radio";
      const label = el.getAttribute("aria-label") ?? (el as HTMLInputElement).labels?.[0]?.textContent ?? "";
      return `${label}|${el.textContent ?? ""}`;
    });
    if (focused.split("|").some((part) => part.trim() === name)) return;
  }
  throw new Error(`Tab never reached "${name}"`);
}

// The helpers a deck import needs: the office converter and the PDFium library of install-deps.
export function importEnv(fonts: string): Record<string, string> {
  return {
    TVRL_SOFFICE: process.env.TVRL_SOFFICE ?? "/usr/bin/soffice",
    TVRL_PDFIUM: process.env.TVRL_PDFIUM ?? resolve(process.cwd(), "../../../third_party/pdfium/libpdfium.so"),
    TVRL_FONTS_DIR: fonts,
  };
}
