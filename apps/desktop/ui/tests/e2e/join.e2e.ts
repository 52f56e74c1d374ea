// A page that loads again (a reload, a second tab, a reopen from the start screen) joins the work
// the real shell has under way for the project: the generation's banner and progress, then the
// finished project; the export's banner with its share and Cancel, then its result. What ended
// while no page watched is shown as its result. The generation is held by the stand-in language
// model and the export's capture by its browser, each until the test lets it go on.
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp, type App } from "./support/app";
import { artifactPath, expectClean, newContext, recordFrames, useBrowser, watchPage, type Frames, type PageLog } from "./support/browser";
import {
  deck, EXPORT_STALL_MS, gatedProgram, GENERATION_STALL_MS, GENERATION_TIMEOUT_MS, generationComplete, importEnv, OFFICE_FONTS,
  ROAD_TIMEOUT_MS, tempDir, voicedModels, watchTexts,
} from "./support/fixtures";

const browser = useBrowser();

// The processes below `pid` that have not ended, by name (/proc), but the group watchdog that
// lives as long as the application.
function descendants(pid: number): string[] {
  const parent = new Map<number, number>();
  const names = new Map<number, string>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat: string;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(")");
    const [state, ppid] = stat.slice(close + 2).split(" ");
    if (state === "Z" || stat.includes("(tvrl-watchdog)")) continue;
    parent.set(Number(entry), Number(ppid));
    names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
  }
  const out: string[] = [];
  const walk = (of: number) => {
    for (const [child, p] of parent) {
      if (p !== of) continue;
      out.push(names.get(child) ?? "?");
      walk(child);
    }
  };
  walk(pid);
  return out;
}

// The capture's browser, Chromium's headless shell where it is installed.
function captureBrowser(dir: string): { path: string; gate: string } {
  const shell = ["/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell"].find((p) => existsSync(p));
  return shell ? gatedProgram(dir, "chromium-headless-shell", shell) : gatedProgram(dir, "chromium", "/usr/bin/chromium");
}

const NARRATION = ["Our sales climbed all year long.", "Each quarter added to the profit.", "Thanks for listening today."];

// The stand-in model's answers: each slide's narration, slide 2's once `hold` exists.
function writeScript(file: string, hold: string): void {
  const answers = NARRATION.map((narration, i) => ({
    match: `narration for slide ${i + 1} of 3 `,
    content: JSON.stringify({ title: `Slide ${i + 1}`, narration }),
    ...(i === 1 ? { hold } : {}),
  }));
  writeFileSync(file, JSON.stringify(answers));
}

type WorkEvent = {
  export: { running: boolean; result: { output: string } | null; error: { code: string } | null } | null;
  generation: { running: boolean; step: string; summary: unknown } | null;
};
const work = (frames: Frames) => frames.events.filter((e) => e.event === "project:work").map((e) => e.payload as WorkEvent);
const sentSince = (frames: Frames, from: number, cmd: string) => frames.commands.slice(from).filter((c) => c.cmd === cmd);

// Waits for a condition of the frames as long as events of the run keep coming.
async function whileMoving(frames: Frames, event: string, done: () => boolean, stallMs: number): Promise<void> {
  let seen = -1;
  let since = Date.now();
  while (!done()) {
    const now = frames.events.filter((e) => e.event === event).length;
    if (now !== seen) {
      seen = now;
      since = Date.now();
    } else if (Date.now() - since > stallMs) {
      throw new Error(`no ${event} for ${stallMs / 1000} s`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("a page that loads again joins the work under way", () => {
  let dir = "";
  let app: App;
  let context: BrowserContext;
  let page: Page;
  let log: PageLog;
  let frames: Frames;
  let script = "";
  let capture: { path: string; gate: string };
  // The project the generation case made, for the export case.
  let review = "";

  beforeAll(async () => {
    const server = process.env.TVRL_STANDIN_LLAMA_SERVER;
    if (!server) throw new Error("TVRL_STANDIN_LLAMA_SERVER is not set");
    dir = tempDir("tavrel-join-");
    const { models, manifest } = voicedModels(dir);
    writeFileSync(join(dir, "gemma-4-E4B-it-Q4_0.gguf"), "model");
    writeFileSync(join(dir, "mmproj.gguf"), "projector");
    script = join(dir, "script.json");
    capture = captureBrowser(dir);
    app = await startApp({
      models, manifest,
      env: {
        ...importEnv(OFFICE_FONTS), TVRL_CHROME: capture.path, TVRL_FFMPEG: "/usr/bin/ffmpeg",
        TVRL_LLAMA_SERVER: server, TVRL_LLM_MODEL: join(dir, "gemma-4-E4B-it-Q4_0.gguf"), TVRL_MMPROJ: join(dir, "mmproj.gguf"),
        TVRL_STANDIN_SCRIPT: script, TVRL_STANDIN_LIFETIME_S: "1200",
      },
    });
    context = await newContext(browser(), { locale: "en-US" });
    page = await context.newPage();
    log = watchPage(page);
    frames = recordFrames(page);
  }, 120000);

  afterAll(async () => {
    await context?.close();
    await app?.stop();
  }, 60000);

  // The project of the recent list named `name`, opened from the start screen.
  const reopen = async (p: Page, name: string) => {
    await p.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    await p.locator(".recent button").filter({ hasText: name }).first().click();
    await p.locator(".project-bar").waitFor();
  };
  const createProject = async (name: string) => {
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    await page.getByLabel("PPTX file").fill(deck(dir, name));
    await page.getByLabel("Output folder").fill(join(dir, "projects"));
    await page.getByRole("button", { name: "Create project" }).click();
    await page.locator(".project-bar").waitFor();
  };
  const stage = (p: Page) => p.locator(".generation .stage");
  const held = "Writing narration · 1/3 slides · Slide 2";
  // The shown slide's narration without the directives drafting put in.
  const narration = async (p: Page) =>
    (await p.getByRole("textbox", { name: "Narration", exact: true }).inputValue()).replace(/\[[^\]]*\]\s*/g, "").trim();

  it("a generation: a reloaded page and a second tab show it as it stands and start none; both follow it to the finished project", async () => {
    const hold = join(dir, "hold-review");
    writeScript(script, hold);
    await page.goto(app.url);
    await createProject("Review");
    await expect.poll(() => stage(page).textContent(), { timeout: GENERATION_STALL_MS }).toBe(held);
    review = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!)[0].path;

    // A second tab opens the project while it is generated.
    const second = await context.newPage();
    const secondLog = watchPage(second);
    const secondFrames = recordFrames(second);
    await second.goto(app.url);
    await reopen(second, "Review");
    await expect.poll(() => stage(second).textContent()).toBe(held);
    await expect.poll(() => second.locator(".project-line").textContent()).toBe("Review · Writing narration 1/3");

    // The first page reloaded: the run as it stands from its first paint on.
    const from = frames.commands.length;
    await page.reload();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    const stages = await watchTexts(page, ".generation .stage");
    await reopen(page, "Review");
    await expect.poll(() => stage(page).textContent()).toBe(held);
    expect((await stages())[0]).toBe(held);
    await page.screenshot({ path: artifactPath("join-generation-reloaded-en-US.png") });

    writeFileSync(hold, "");
    for (const [p, f] of [[page, frames], [second, secondFrames]] as const) {
      await generationComplete(p, () => f.events.filter((e) => e.event === "project:progress").length);
      await expect.poll(() => narration(p)).toBe(NARRATION[0]);
      expect(await p.locator(".generation .warnings").count()).toBe(0);
    }
    // Neither page started a run of its own once the first had.
    for (const cmd of ["project_import", "project_generate"]) {
      expect(sentSince(frames, from, cmd)).toEqual([]);
      expect(sentSince(secondFrames, 0, cmd)).toEqual([]);
    }
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Ready");
    await expectClean(second, secondLog);
    await second.close();
    await expectClean(page, log);
  }, GENERATION_TIMEOUT_MS);

  it("an export: reloaded during its capture the page shows its share and Cancel ends it with nothing left running; reloaded again, its end is shown as its result", async () => {
    expect(review).not.toBe("");
    const banner = (p: Page) => p.getByRole("region", { name: "Exporting video" });
    const capturing = async (p: Page) => {
      await expect.poll(() => banner(p).locator(".stage").textContent(), { timeout: EXPORT_STALL_MS }).toMatch(/^Capturing frames · /);
    };
    await page.getByRole("button", { name: "Export MP4" }).click();
    await capturing(page);
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Exporting the video");

    // A second tab shows it too.
    const second = await context.newPage();
    const secondLog = watchPage(second);
    await second.goto(app.url);
    await reopen(second, "Review");
    await capturing(second);
    await expect.poll(() => second.locator(".project-line").textContent()).toBe("Review · Exporting the video");

    await page.reload();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    const heads = await watchTexts(page, ".export-dock .banner-head");
    const from = frames.events.length;
    await reopen(page, "Review");
    await capturing(page);
    // Its share from the first paint on, before the page had any step of its own.
    expect((await heads())[0]).toMatch(/^Exporting video\d+%Capturing frames · /);
    await page.screenshot({ path: artifactPath("join-export-reloaded-en-US.png") });
    const button = page.locator(".project-bar .export-button");
    await expect.poll(() => button.textContent()).toContain("Cancel");
    expect(descendants(app.pid).length).toBeGreaterThan(0);

    await button.click();
    for (const p of [page, second]) {
      await p.getByRole("status").getByText("Export stopped").waitFor();
      await banner(p).waitFor({ state: "detached" });
      await expect.poll(() => p.getByRole("button", { name: "Export MP4" }).isEnabled()).toBe(true);
      expect(await p.locator(".banner.error, .export-failed").count()).toBe(0);
    }
    const ended = work({ events: frames.events.slice(from), commands: [] }).find((w) => w.export && !w.export.running);
    expect(ended?.export?.error?.code).toBe("E505");
    await expect.poll(() => descendants(app.pid), { timeout: 30000 }).toEqual([]);
    await expectClean(second, secondLog);
    await second.close();

    // Ended while no page shows the project: shown once it is opened again.
    await page.getByRole("button", { name: "Export MP4" }).click();
    await capturing(page);
    await page.reload();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    const reloaded = frames.events.length;
    const commands = frames.commands.length;
    writeFileSync(capture.gate, "");
    const written = () => work({ events: frames.events.slice(reloaded), commands: [] }).some((w) => !!w.export?.result);
    await whileMoving(frames, "export:progress", written, EXPORT_STALL_MS);
    expect(existsSync(join(dir, "projects", "Review.mp4"))).toBe(true);
    await reopen(page, "Review");
    const result = page.getByRole("region", { name: "Export finished" });
    await result.getByText("Saved Review.mp4").waitFor();
    await result.getByRole("button", { name: "Play" }).waitFor();
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Video exported");
    expect(sentSince(frames, commands, "project_work").some((c) => typeof (c.args as { seen_export?: unknown }).seen_export === "number")).toBe(true);
    await page.screenshot({ path: artifactPath("join-export-ended-unwatched-en-US.png") });
    await expectClean(page, log);
  }, ROAD_TIMEOUT_MS);

  it("a generation that ends while no page shows it is shown as its result once the project is opened again", async () => {
    const hold = join(dir, "hold-outlook");
    writeScript(script, hold);
    await page.getByRole("button", { name: /Back/ }).click();
    await createProject("Outlook");
    await expect.poll(() => stage(page).textContent(), { timeout: GENERATION_STALL_MS }).toBe(held);
    await page.reload();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    const reloaded = frames.events.length;
    const commands = frames.commands.length;
    writeFileSync(hold, "");
    const ended = () => work({ events: frames.events.slice(reloaded), commands: [] }).some((w) => !!w.generation && !w.generation.running && !!w.generation.summary);
    await whileMoving(frames, "project:progress", ended, GENERATION_STALL_MS);
    await reopen(page, "Outlook");
    await page.getByRole("region", { name: "Generation complete" }).waitFor();
    await expect.poll(() => narration(page)).toBe(NARRATION[0]);
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Outlook · Ready");
    for (const cmd of ["project_import", "project_generate"]) expect(sentSince(frames, commands, cmd)).toEqual([]);
    await expectClean(page, log);
    rmSync(hold, { force: true });
  }, GENERATION_TIMEOUT_MS);
});
