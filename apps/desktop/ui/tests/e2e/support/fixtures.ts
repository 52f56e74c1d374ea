// Files the real-shell tests start the application with, made by the fixture tool built
// with the tests: three-slide decks and a voiced models folder with its test manifest.
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Locator, Page } from "playwright-core";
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

// Decks made once per build of the fixture tool and copied from there (TVRL_UI_DECKS): making
// one runs the office converter from a cold start, which is most of a slow machine's minute.
const DECKS = process.env.TVRL_UI_DECKS ?? "";

// A three-slide deck at <dir>/<name>.pptx: English; Chinese text with `true` or "zh"; an
// English, a Hebrew and an Arabic slide with "rtl"; English 4:3 slides with "4x3".
export function deck(dir: string, name = "Review", text: boolean | "zh" | "rtl" | "4x3" = false): string {
  const path = join(dir, `${name}.pptx`);
  const lang = text === true ? "zh" : text === false ? "en" : text;
  const args = (out: string) => (lang === "en" ? ["deck", out] : ["deck", out, lang]);
  if (!DECKS || !TOOL) {
    run(args(path));
    return path;
  }
  const kept = join(DECKS, `${lang}-${Math.trunc(statSync(TOOL).mtimeMs)}.pptx`);
  if (!existsSync(kept)) {
    mkdirSync(DECKS, { recursive: true });
    const scratch = mkdtempSync(join(DECKS, "making-"));
    try {
      run(args(join(scratch, "deck.pptx")));
      renameSync(join(scratch, "deck.pptx"), kept); // whole, or not at all
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  }
  copyFileSync(kept, path);
  return path;
}

// Every pack ready, the kokoro pack holding the speech stand-in models, so voicing works.
export function voicedModels(dir: string): { models: string; manifest: string } {
  const models = join(dir, "models");
  const manifest = join(dir, "manifest.json");
  run(["voiced-models", models, manifest]);
  return { models, manifest };
}

// A program that waits until its gate file exists and then runs `program` with its arguments.
export function gatedProgram(dir: string, name: string, program: string): { path: string; gate: string } {
  const gate = join(dir, `${name}.go`);
  const path = join(dir, "bin", name);
  mkdirSync(join(dir, "bin"), { recursive: true });
  writeFileSync(path, `#!/bin/sh\nwhile [ ! -e '${gate}' ]; do sleep 0.05; done\nexec '${program}' "$@"\n`);
  chmodSync(path, 0o755);
  return { path, gate };
}

// The export's capture browser held until its gate file exists: Chromium's headless shell where
// it is installed.
export function captureBrowser(dir: string): { path: string; gate: string } {
  const shell = ["/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell"].find((p) => existsSync(p));
  return shell ? gatedProgram(dir, "chromium-headless-shell", shell) : gatedProgram(dir, "chromium", "/usr/bin/chromium");
}

// How long a run may go without a progress event before a test gives it up. The import sends
// none while the office converter runs, and the application allows that two tries of 120 s.
export const GENERATION_STALL_MS = 300000;
export const EXPORT_STALL_MS = 120000;
// Time-outs of whole cases, hang guards only: a case that imports a deck, and one that also
// exports the video. The CTest time-out of a file is the sum of its cases' (CMakeLists.txt).
export const GENERATION_TIMEOUT_MS = 600000;
export const ROAD_TIMEOUT_MS = 1200000;

// Counts the events of this name the page receives on sockets opened from now on.
export function countEvents(page: Page, name: string): () => number {
  let n = 0;
  page.on("websocket", (ws) => {
    ws.on("framereceived", (f) => {
      try {
        if (JSON.parse(String(f.payload)).event === name) n++;
      } catch {
        /* not ours */
      }
    });
  });
  return () => n;
}

// Waits for `target` as long as the work behind it moves: fails only when `progress()` has not
// changed for `stallMs`, so a slow machine makes the wait longer, never red.
export async function waitWhileMoving(target: Locator, progress: () => number, stallMs: number): Promise<void> {
  let seen = progress();
  let since = Date.now();
  for (;;) {
    try {
      await target.waitFor({ timeout: 5000 });
      return;
    } catch (e) {
      if (!(e instanceof Error) || e.name !== "TimeoutError") throw e;
    }
    const now = progress();
    if (now !== seen) {
      seen = now;
      since = Date.now();
    } else if (Date.now() - since > stallMs) {
      throw new Error(`no progress for ${stallMs / 1000} s while waiting for ${target}`);
    }
  }
}

// Waits until the project's generation is complete while its progress events keep coming;
// a failed import or generation fails at once with the page's error banners.
export async function generationComplete(page: Page, progress: () => number): Promise<void> {
  const complete = page.getByRole("region", { name: "Generation complete" });
  const failed = page.getByText("Generation failed", { exact: true });
  await waitWhileMoving(complete.or(failed).first(), progress, GENERATION_STALL_MS);
  if (await failed.count()) {
    throw new Error(`generation failed: ${(await page.locator(".banner.error").allTextContents()).join(" | ")}`);
  }
}

// Creates a project from the start screen at `url` and waits until its generation is complete.
export async function createFromStart(page: Page, url: string, pptx: string, outputDir: string): Promise<void> {
  const progress = countEvents(page, "project:progress");
  await page.goto(url);
  await page.getByLabel("PPTX file").fill(pptx);
  await page.getByLabel("Output folder").fill(outputDir);
  await page.getByRole("button", { name: "Create project" }).click();
  await generationComplete(page, progress);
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

// A small folder of Latin fonts (Carlito, Caladea; scripts/install-deps) for English decks: the
// converter's font configuration indexes its folder afresh on every run, and the whole system
// font folder costs seconds a run on a loaded machine.
export const OFFICE_FONTS = "/usr/share/fonts/truetype/crosextra";

// The helpers a deck import needs: the office converter and the PDFium library of install-deps.
export function importEnv(fonts: string): Record<string, string> {
  return {
    TVRL_SOFFICE: process.env.TVRL_SOFFICE ?? "/usr/bin/soffice",
    TVRL_PDFIUM: process.env.TVRL_PDFIUM ?? resolve(process.cwd(), "../../../third_party/pdfium/libpdfium.so"),
    TVRL_FONTS_DIR: fonts,
  };
}
