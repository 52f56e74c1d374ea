// A page that loads again joins the work the real shell has under way for the project: a reload
// comes back to the project its address names, a second tab at the application's address shows
// the run beside the project in Recent and joins it when the project is opened there; the
// generation's banner and progress, then the finished project; the export's banner with its share
// and Cancel, then its result. What ended while no page watched is shown as its result. A close
// of the project is told to every page: one that follows its run leaves it, a start screen drops
// its mark, as it does once a page has shown a held result. The generation is held by the
// stand-in language model and the export's capture by its browser, each until the test lets it
// go on.
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp, type App } from "./support/app";
import { artifactPath, expectClean, newContext, recordFrames, useBrowser, watchPage, type Frames, type PageLog } from "./support/browser";
import {
  captureBrowser, deck, EXPORT_STALL_MS, GENERATION_STALL_MS, GENERATION_TIMEOUT_MS, generationComplete, importEnv, OFFICE_FONTS,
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

// From document start, on the page's clock: when the export's share and the project bar's Cancel
// first both show.
const SHOWN_WATCH = `
window.__exportShownAt = null;
new MutationObserver(() => {
  if (window.__exportShownAt !== null) return;
  const share = document.querySelector(".export-dock .export-overall");
  const cancel = document.querySelector(".project-bar .export-button");
  if (share && /^\\d+%$/.test(share.textContent) && cancel && cancel.textContent.trim() === "Cancel") window.__exportShownAt = performance.now();
}).observe(document, { subtree: true, childList: true, characterData: true });
`;
// How long after the load's end the share and Cancel showed (less than 0: before it ended).
async function shownAfterLoad(p: Page): Promise<number> {
  const at = () => p.evaluate(() => {
    const shown = (window as unknown as { __exportShownAt: number | null }).__exportShownAt;
    const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming | undefined;
    return shown === null || !nav || nav.loadEventEnd === 0 ? null : shown - nav.loadEventEnd;
  });
  await expect.poll(at).not.toBeNull();
  return (await at())!;
}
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
    await context.addInitScript(SHOWN_WATCH);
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
  // The marks beside the project named `name` in Recent.
  const marks = (p: Page, name: string) => p.locator(".recent li").filter({ hasText: name }).first().locator(".recent-work").allTextContents();
  const shownSlide = (p: Page) => p.locator(".slide-card").getAttribute("aria-label");
  // The shown slide's narration without the directives drafting put in.
  const narration = async (p: Page) =>
    (await p.getByRole("textbox", { name: "Narration", exact: true }).inputValue()).replace(/\[[^\]]*\]\s*/g, "").trim();

  it("a generation: a reloaded page comes back to it and a second tab shows it in Recent and joins it; both start none and follow it to the finished project, the reload on its slide", async () => {
    const hold = join(dir, "hold-review");
    writeScript(script, hold);
    await page.goto(app.url);
    await createProject("Review");
    await expect.poll(() => stage(page).textContent(), { timeout: GENERATION_STALL_MS }).toBe(held);
    review = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!)[0].path;
    expect(new URL(page.url()).hash).toBe(`#project=${encodeURIComponent(review)}&slide=1`);

    // A second tab at the application's address: the run beside the project, then joined.
    const second = await context.newPage();
    const secondLog = watchPage(second);
    const secondFrames = recordFrames(second);
    await second.goto(app.url);
    await expect.poll(() => marks(second, "Review")).toEqual(["Generating"]);
    await reopen(second, "Review");
    await expect.poll(() => stage(second).textContent()).toBe(held);
    await expect.poll(() => second.locator(".project-line").textContent()).toBe("Review · Writing narration 1/3");

    // The first page reloaded: back at the project, the run as it stands, with no click.
    const from = frames.commands.length;
    await page.reload();
    await expect.poll(() => stage(page).textContent()).toBe(held);
    expect(await page.getByRole("heading", { name: "Start with Tavrel" }).count()).toBe(0);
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

    // The slide shown is in the address, and a reload comes back to it.
    await page.locator(".slide-item").nth(2).click();
    await expect.poll(() => new URL(page.url()).hash).toBe(`#project=${encodeURIComponent(review)}&slide=3`);
    await page.reload();
    await expect.poll(() => shownSlide(page)).toBe("Slide 3");
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Ready");
    await expectClean(second, secondLog);
    await second.close();
    await expectClean(page, log);
  }, GENERATION_TIMEOUT_MS);

  it("an export: a tab at the application's address shows it in Recent; reloaded during its capture the page shows its share and Cancel within 1 s of the load, and Cancel ends it with nothing left running; ended unwatched, the project's address shows its result", async () => {
    expect(review).not.toBe("");
    const address = `${app.url}#project=${encodeURIComponent(review)}`;
    const banner = (p: Page) => p.getByRole("region", { name: "Exporting video" });
    const capturing = async (p: Page) => {
      await expect.poll(() => banner(p).locator(".stage").textContent(), { timeout: EXPORT_STALL_MS }).toMatch(/^Capturing frames · /);
    };
    await page.getByRole("button", { name: "Export MP4" }).click();
    await capturing(page);
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Exporting the video");

    // A second tab at the application's address: the export and its share beside the project.
    const second = await context.newPage();
    const secondLog = watchPage(second);
    await second.goto(app.url);
    await expect.poll(() => marks(second, "Review")).toEqual([expect.stringMatching(/^Exporting video · \d+%$/)]);
    await second.screenshot({ path: artifactPath("join-export-recent-en-US.png") });
    await reopen(second, "Review");
    await capturing(second);
    await expect.poll(() => second.locator(".project-line").textContent()).toBe("Review · Exporting the video");

    // Reloaded: back at the project with the export's share and Cancel, from the first paint on.
    const from = frames.events.length;
    await page.reload();
    expect(await shownAfterLoad(page)).toBeLessThan(1000);
    await capturing(page);
    await page.screenshot({ path: artifactPath("join-export-reloaded-en-US.png") });
    const button = page.locator(".project-bar .export-button");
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

    // Closed during its export by the page that runs it: a start screen in another tab drops the mark at once.
    const watcher = await context.newPage();
    const watcherLog = watchPage(watcher);
    await watcher.goto(app.url);
    await expect.poll(() => marks(watcher, "Review")).toEqual([]);
    await page.getByRole("button", { name: "Export MP4" }).click();
    await capturing(page);
    await expect.poll(() => marks(watcher, "Review")).toEqual([expect.stringMatching(/^Exporting video/)]);
    await page.getByRole("button", { name: /Back/ }).click();
    await page.getByRole("status").getByText("Export stopped").waitFor();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    await expect.poll(() => marks(watcher, "Review")).toEqual([]);
    await expect.poll(() => descendants(app.pid), { timeout: 30000 }).toEqual([]);
    await reopen(page, "Review");

    // Ended while no page shows the project: the start screen marks it, the project's address shows it.
    await page.getByRole("button", { name: "Export MP4" }).click();
    await capturing(page);
    await page.goto(app.url);
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    const left = frames.events.length;
    const commands = frames.commands.length;
    writeFileSync(capture.gate, "");
    const written = () => work({ events: frames.events.slice(left), commands: [] }).some((w) => !!w.export?.result);
    await whileMoving(frames, "export:progress", written, EXPORT_STALL_MS);
    expect(existsSync(join(dir, "projects", "Review.mp4"))).toBe(true);
    await expect.poll(() => marks(page, "Review")).toEqual(["Export finished"]);
    await expect.poll(() => marks(watcher, "Review")).toEqual(["Export finished"]);
    // Loaded afresh: only the fragment changing would not load the page again.
    await page.goto("about:blank");
    await page.goto(address);
    const result = page.getByRole("region", { name: "Export finished" });
    await result.getByText("Saved Review.mp4").waitFor();
    await result.getByRole("button", { name: "Play" }).waitFor();
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Video exported");
    expect(sentSince(frames, commands, "project_work").some((c) => typeof (c.args as { seen_export?: unknown }).seen_export === "number")).toBe(true);
    await page.screenshot({ path: artifactPath("join-export-ended-unwatched-en-US.png") });
    // Shown on this page: the start screen already shown in the other tab drops the mark.
    await expect.poll(() => marks(watcher, "Review")).toEqual([]);
    await expectClean(watcher, watcherLog);
    await watcher.close();
    await expectClean(page, log);
  }, ROAD_TIMEOUT_MS);

  it("a generation that ends while no page shows it is marked in Recent and shown as its result once the project is opened again; its address once closed opens nothing", async () => {
    const hold = join(dir, "hold-outlook");
    writeScript(script, hold);
    await page.getByRole("button", { name: /Back/ }).click();
    await createProject("Outlook");
    await expect.poll(() => stage(page).textContent(), { timeout: GENERATION_STALL_MS }).toBe(held);
    const outlook = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!)[0].path;
    await page.goto(app.url);
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    await expect.poll(() => marks(page, "Outlook")).toEqual(["Generating"]);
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

    // Closed, or never open here: its address opens nothing and says so on the start screen.
    await page.getByRole("button", { name: /Back/ }).click();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    expect(new URL(page.url()).hash).toBe("");
    for (const folder of [outlook, join(dir, "projects", "Nowhere.tavpro")]) {
      const before = frames.commands.length;
      await page.goto("about:blank");
      await page.goto(`${app.url}#project=${encodeURIComponent(folder)}&slide=2`);
      await page.getByRole("status").getByText(`${folder} is not open in Tavrel now`).waitFor();
      await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
      expect(sentSince(frames, before, "project_open")).toEqual([]);
      expect(await page.locator(".banner.error").count()).toBe(0);
      if (folder === outlook) await page.screenshot({ path: artifactPath("join-address-not-open-en-US.png") });
    }
    await expectClean(page, log);
    rmSync(hold, { force: true });
  }, GENERATION_TIMEOUT_MS);

  it("a generation ended by Back on the page that drives it: a page following it goes to the start screen saying the project was closed in another window, and a start screen drops its mark, with no click and before the model answers", async () => {
    const hold = join(dir, "hold-plan");
    writeScript(script, hold);
    await page.goto(app.url);
    await createProject("Plan");
    const toasts = await watchTexts(page, ".toast");
    await expect.poll(() => stage(page).textContent(), { timeout: GENERATION_STALL_MS }).toBe(held);
    const follower = await context.newPage();
    const followerLog = watchPage(follower);
    const followerFrames = recordFrames(follower);
    await follower.goto(app.url);
    const followerToasts = await watchTexts(follower, ".toast");
    const followerErrors = await watchTexts(follower, ".banner.error");
    await reopen(follower, "Plan");
    await expect.poll(() => stage(follower).textContent()).toBe(held);
    const watcher = await context.newPage();
    const watcherLog = watchPage(watcher);
    await watcher.goto(app.url);
    await expect.poll(() => marks(watcher, "Plan")).toEqual(["Generating"]);
    try {
      const from = followerFrames.commands.length;
      await page.getByRole("button", { name: /Back/ }).click();
      await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor({ timeout: GENERATION_STALL_MS });
      await expect.poll(toasts).toContain("Generation stopped");
      // The model still holds slide 2: the follower is told by the shell alone.
      await follower.getByRole("heading", { name: "Start with Tavrel" }).waitFor({ timeout: GENERATION_STALL_MS });
      await expect.poll(followerToasts).toContain("The project was closed in another window");
      expect(await followerToasts()).not.toContain("Generation stopped");
      expect(await followerErrors()).toEqual([]);
      expect(new URL(follower.url()).hash).toBe("");
      expect(sentSince(followerFrames, from, "project_close")).toEqual([]);
      await follower.screenshot({ path: artifactPath("join-closed-elsewhere-en-US.png") });
      await expect.poll(() => marks(watcher, "Plan")).toEqual([]);
      for (const [p, l] of [[follower, followerLog], [watcher, watcherLog]] as const) await expectClean(p, l);
    } finally {
      writeFileSync(hold, "");
      await follower.close();
      await watcher.close();
    }
    await expectClean(page, log);
  }, GENERATION_TIMEOUT_MS);
});
