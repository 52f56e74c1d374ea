// The preview player on the double: preparing, audio then frame clock, seeking, keys, the
// contract check, stepping onto a slide still being generated, and the stage compared with
// the renderer page's own for the same frame.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { startApp } from "./support/app";
import { artifactPath, expectClean, shellPage, useBrowser } from "./support/browser";
import { doublePage, type Double } from "./support/double";
import {
  cameraEvent, openProject, previewRecord, slidePicture, snapshot, timeline, TOKENS, ZOOM_ACTION,
} from "./support/project";
import { toneWav } from "./support/wav";
import { narration } from "./support/cards";
import { createFromStart, deck, GENERATION_TIMEOUT_MS, importEnv, tempDir, voicedModels } from "./support/fixtures";

const browser = useBrowser();
const start = () => doublePage(browser());

async function previewSlide(page: Page, n: number) {
  await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(n - 1).click();
  await page.locator(".card-head .preview-button").click();
}

const clockText = (page: Page) => page.locator(".preview-clock").textContent();
// Resolves after the page has painted `n` more animation frames (the player's clock ticks on them).
const animationFrames = (page: Page, n: number) => page.evaluate((count) => new Promise<void>((resolve) => {
  let left = count;
  const tick = () => (--left <= 0 ? resolve() : requestAnimationFrame(tick));
  requestAnimationFrame(tick);
}), n);
const sliderValue = async (page: Page) => Number(await page.getByRole("slider", { name: "Position" }).inputValue());

// Space pauses the player (its position holds) and Space plays on.
async function spacePausesAndResumes(page: Page) {
  await page.keyboard.press("Space");
  await page.getByRole("button", { name: "Play" }).waitFor();
  const paused = await sliderValue(page);
  await animationFrames(page, 10);
  expect(await sliderValue(page)).toBe(paused);
  await page.keyboard.press("Space");
  await page.getByRole("button", { name: "Pause" }).waitFor();
}

describe("preview player", () => {
  it("while the preview is prepared the button reads Generating; audio shorter than the timeline hands over to frames", async () => {
    const { context, double, page, log } = await start();
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const voiced = previewRecord(2, { estimated: false, audio_url: toneWav(2000) });
    double.on("ir_preview", async () => {
      await held;
      return voiced;
    });
    await openProject(page, double);
    // Media events do not bubble; a capturing listener sees the audio play on.
    await page.evaluate(() => document.addEventListener("timeupdate", (e) => {
      const a = e.target as HTMLAudioElement;
      if (!a.paused && a.currentTime > 0.2) (window as unknown as { __audioPlayed?: boolean }).__audioPlayed = true;
    }, true));
    await previewSlide(page, 2);
    const button = page.locator(".card-head .preview-button");
    await expect.poll(() => button.textContent()).toContain("Generating…");
    expect(await button.locator(".spinner").count()).toBe(1);
    expect(await button.isDisabled()).toBe(true);
    release();

    const dialog = page.getByRole("dialog", { name: "Preview of slide 2 (English)" });
    await dialog.waitFor();
    expect(await dialog.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await dialog.locator(".preview-tags").textContent()).toBe("With voiceSubtitles");
    expect(await page.getByRole("button", { name: "Pause" }).textContent()).toBe("❚❚");
    await expect.poll(() => page.evaluate(() => (window as unknown as { __audioPlayed?: boolean }).__audioPlayed === true), { timeout: 20000 }).toBe(true);
    await expect.poll(() => clockText(page), { timeout: 20000 }).toBe("0:03.0 / 0:03.0");
    expect(await page.evaluate(() => document.querySelector("audio")!.ended)).toBe(true);
    expect(await page.getByRole("button", { name: "Play" }).textContent()).toBe("▶");
    expect(double.requests.some((r) => r.cmd === "project_synthesize")).toBe(false);
    await expectClean(page, log);
    await context.close();
  });

  it("seeking to the end and pressing play starts from 0; Space pauses and resumes; the action list seeks; a click outside closes", async () => {
    const { context, double, page, log } = await start();
    double.on("ir_preview", () => previewRecord(2));
    await openProject(page, double);
    await previewSlide(page, 2);
    const dialog = page.getByRole("dialog", { name: "Preview of slide 2 (English)" });
    await dialog.waitFor();
    expect(await dialog.locator(".preview-tags").textContent()).toBe("Estimated timingNo voice yetSubtitles");
    expect(await dialog.locator(".preview-position").textContent()).toBe("2 / 3");

    await page.getByRole("slider", { name: "Position" }).fill("3000");
    expect(await clockText(page)).toBe("0:03.0 / 0:03.0");
    await page.getByRole("button", { name: "Play" }).click();
    await page.getByRole("button", { name: "Pause" }).waitFor();
    expect(await sliderValue(page)).toBeLessThan(1500);

    await spacePausesAndResumes(page);

    await dialog.getByRole("link", { name: /Zoom & highlight “chart” 0:00.5–0:02.5/ }).click();
    expect(await clockText(page)).toBe("0:00.5 / 0:03.0");
    await expect.poll(() => dialog.locator(".preview-actions li.active").count()).toBe(1);
    await page.getByRole("slider", { name: "Position" }).fill("1500");
    await expect.poll(() => clockText(page)).toBe("0:01.5 / 0:03.0");
    await animationFrames(page, 2);
    await page.screenshot({ path: artifactPath("preview-dialog-zoom-en-US.png") });

    await page.mouse.click(6, 6);
    await dialog.waitFor({ state: "detached" });
    await expectClean(page, log);
    await context.close();
  });

  it.each([
    [1280, 800],
    [1366, 768],
    [1024, 640],
  ])("at %dx%d the whole 16:9 stage with its subtitle, the controls and the action list lie inside the window", async (width, height) => {
    const { context, double, page, log } = await doublePage(browser(), { viewport: { width, height } });
    const many = Array.from({ length: 8 }, (_, i) => ({ action_index: 0, type: "zoom_and_highlight", trigger_word: `chart ${i + 1}`, start_ms: 500, end_ms: 2500 }));
    double.on("ir_preview", () => previewRecord(2, { actions: many }));
    await openProject(page, double);
    await previewSlide(page, 2);
    const dialog = page.getByRole("dialog", { name: "Preview of slide 2 (English)" });
    await dialog.waitFor();
    await page.keyboard.press("Space");
    await page.getByRole("button", { name: "Play" }).waitFor();
    await page.getByRole("slider", { name: "Position" }).fill("1500");
    const subtitle = dialog.locator(".tvrl-sub-box");
    await subtitle.waitFor();

    const inside = async (selector: string) => {
      const box = await page.locator(selector).first().boundingBox();
      expect(box, selector).not.toBeNull();
      const b = box!;
      expect([b.x >= 0, b.y >= 0, b.x + b.width <= width + 0.5, b.y + b.height <= height + 0.5], `${selector} ${JSON.stringify(b)}`)
        .toEqual([true, true, true, true]);
      return b;
    };
    const stage = await inside(".preview-stage");
    expect(Math.abs(stage.width / stage.height - 16 / 9)).toBeLessThan(0.01);
    // The canvas fills the stage box exactly (its scale follows the measured width).
    const canvas = await page.locator(".preview-canvas .tvrl-stage").boundingBox();
    expect(Math.abs(canvas!.width - stage.width)).toBeLessThan(1);
    expect(Math.abs(canvas!.height - stage.height)).toBeLessThan(1);
    const sub = await inside(".tvrl-sub-box");
    expect(sub.y + sub.height).toBeLessThanOrEqual(stage.y + stage.height + 0.5);
    await inside(".preview-controls .primary");
    await inside(".preview-controls input[type=range]");
    await inside(".preview-nav");
    // The action list scrolls inside the dialog: its last entry can be brought into view and used.
    const last = dialog.getByRole("link", { name: /“chart 8”/ });
    await last.scrollIntoViewIfNeeded();
    await inside(".preview-actions li:last-child a");
    await last.click();
    expect(await clockText(page)).toBe("0:00.5 / 0:03.0");
    await inside(".preview-stage");
    if (width === 1366) await page.screenshot({ path: artifactPath("preview-dialog-1366x768-en-US.png") });
    await expectClean(page, log);
    await context.close();
  });

  it("a record whose first event names a missing action shows the render error and no dialog", async () => {
    const { context, double, page, log } = await start();
    double.on("ir_preview", () => previewRecord(2, { render_actions: [] }));
    await openProject(page, double);
    await previewSlide(page, 2);
    const banner = page.getByRole("alert");
    await banner.locator(".tech-details pre", { hasText: /^E402 / }).waitFor({ state: "attached" });
    expect(await banner.locator(".tech-details pre").textContent()).toMatch(/^E402 \S+\nevents\[0\]\.action_index/);
    expect(await page.getByRole("dialog").count()).toBe(0);
    await expectClean(page, log);
    await context.close();
  });

  it("ArrowRight onto a slide still being generated shows the pending toast", async () => {
    const { context, double, page, log } = await start();
    double.on("ir_preview", (args) => previewRecord(Number(args.slide)));
    double.on("project_generate", () => new Promise(() => {}));
    await openProject(page, double, {
      view: { state: "voicing" },
      snap: snapshot(3, (n) => (n === 3 ? { body: "" } : {})),
    });
    await expect.poll(() => double.requests.some((r) => r.cmd === "project_generate")).toBe(true);
    const event = (slide: number) => ({ project_id: "p1", slide, total: 3, stage: "ready", voicing: true, message_key: null, detail: null });
    double.emit("project:progress", event(1));
    double.emit("project:progress", event(2));
    await expect.poll(() => page.locator(".generation .stage").textContent()).toContain("2/3");
    await previewSlide(page, 2);
    const dialog = page.getByRole("dialog", { name: "Preview of slide 2 (English)" });
    await dialog.waitFor();
    expect(await dialog.getByText("This slide is still waiting for generation").count()).toBe(1);
    const next = dialog.getByRole("button", { name: "Next ›" });
    expect(await next.isDisabled()).toBe(true);
    expect(await next.getAttribute("title")).toBe("This slide is still waiting for generation");
    await page.keyboard.press("ArrowRight");
    await page.getByRole("status").getByText("This slide is still waiting for generation").waitFor();
    expect(double.requests.filter((r) => r.cmd === "ir_preview").map((r) => r.args.slide)).toEqual([2]);
    await page.keyboard.press("ArrowLeft");
    await page.getByRole("dialog", { name: "Preview of slide 1 (English)" }).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await expectClean(page, log);
    await context.close();
  });
});

// The visible stage elements in tree order: tag, classes, inline style properties, the painted
// attributes and leaf text.
const STAGE_SHAPE = `(() => {
  const stage = document.querySelector(".tvrl-stage");
  const out = [];
  const names = ["lang", "data-subtitles", "data-style", "transform", "opacity", "viewBox", "x", "y", "width", "height"];
  const walk = (el, depth) => {
    if (el.tagName === "STYLE" || getComputedStyle(el).display === "none") return;
    const style = {};
    for (let i = 0; i < el.style.length; i++) style[el.style[i]] = el.style.getPropertyValue(el.style[i]);
    const attrs = {};
    for (const n of names) if (el.hasAttribute(n)) attrs[n] = el.getAttribute(n);
    out.push({ depth, tag: el.tagName.toLowerCase(), cls: el.getAttribute("class"), style, attrs, text: el.children.length ? "" : el.textContent });
    for (const c of el.children) walk(c, depth + 1);
  };
  walk(stage, 0);
  return out;
})()`;

const PAGE_DIR = fileURLToPath(new URL("../../../../../libs/renderd/page/", import.meta.url));

// Serves the renderer page with this job at <origin>/renderer/ from the page modules themselves.
async function rendererPage(double: Double, page: Page, job: unknown): Promise<void> {
  const origin = new URL(double.url).origin;
  await page.context().route(`${origin}/renderer/**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice("/renderer/".length);
    if (name === "index.html") {
      const html = readFileSync(PAGE_DIR + "template.html", "utf8")
        .replace("__JOB_JSON__", () => JSON.stringify(job))
        .replace("__RUNTIME_JS__", 'import "./browser.js";');
      return route.fulfill({ status: 200, contentType: "text/html", body: html });
    }
    if (!/^[a-z]+\.js$/.test(name)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: "text/javascript", body: readFileSync(PAGE_DIR + name, "utf8") });
  });
  await page.goto(`${origin}/renderer/index.html`);
  await page.waitForFunction(() => (window as unknown as { __ready?: boolean }).__ready === true);
}

describe("preview equals export", () => {
  it("the preview's stage has the renderer page's elements, classes and inline styles for the same frame", async () => {
    const { context, double, page, log } = await start();
    const cue = (end: number) => [{ start_ms: 0, end_ms: end, lines: ["Revenue grew", "in every quarter"] }];
    const own = timeline({ slide: 2, durationMs: 3000, transition: { effect: "push", param: "left", before_ms: 400, after_ms: 400 }, events: [cameraEvent(6, 80)], cues: cue(3000) });
    const previous = timeline({ slide: 1, durationMs: 2000, events: [cameraEvent(0, 40)], cues: cue(2000) });
    const spot = { ...ZOOM_ACTION, highlight: "shadow_focus", color: "#ff6600" };
    double.on("ir_preview", () => previewRecord(2, { timeline: own, render_actions: [spot], previous: { slide: 1, timeline: previous, render_actions: [ZOOM_ACTION] } }));
    await openProject(page, double);
    await previewSlide(page, 2);
    await page.getByRole("dialog", { name: "Preview of slide 2 (English)" }).waitFor();
    const compared: unknown[] = [];
    for (const clock of [100, 900]) {
      await page.getByRole("slider", { name: "Position" }).fill(String(clock));
      await expect.poll(() => sliderValue(page)).toBe(clock);
      await animationFrames(page, 2);
      compared.push(await page.evaluate(STAGE_SHAPE));
    }
    await expectClean(page, log);

    const renderer = await context.newPage();
    const previousWithout = { ...previous };
    delete (previousWithout as Record<string, unknown>).transition;
    await rendererPage(double, renderer, {
      fps: 30, subtitles: true, lang: "en", template: TOKENS,
      slides: [
        { slide: 1, imageUrl: slidePicture(1), timeline: previousWithout, actions: [ZOOM_ACTION] },
        { slide: 2, imageUrl: slidePicture(2), timeline: own, actions: [spot] },
      ],
    });
    for (const [i, clock] of [100, 900].entries()) {
      const frame = 60 + Math.floor((clock * 30) / 1000);
      await renderer.evaluate((t) => (window as unknown as { renderAt: (t: number) => Promise<string> }).renderAt(t), (frame * 1000) / 30);
      const painted = (await renderer.evaluate(STAGE_SHAPE)) as { cls: string }[];
      expect(compared[i]).toEqual(painted);
      const count = (cls: string) => painted.filter((e) => e.cls === cls).length;
      expect(count("tvrl-layer")).toBe(i === 0 ? 2 : 1);
      expect(count("tvrl-sub-box")).toBe(1);
      if (i === 1) expect([count("tvrl-hl"), count("tvrl-spot")]).toEqual([1, 1]);  // one mask with a hole
    }
    await context.close();
  });
});

describe("preview on the real shell", () => {
  it("the demo's slide 2 plays in frame mode with the camera moving to the chart; keys step, pause and close", async () => {
    const app = await startApp();
    const { context, page, log, frames } = await shellPage(browser());
    try {
      await page.goto(app.url);
      await page.getByRole("button", { name: "Explore the demo project" }).click();
      await page.getByRole("list", { name: "Slides" }).waitFor().catch(async (e) => {
        await page.screenshot({ path: artifactPath("preview-shell-demo-failure.png") });
        throw e;
      });
      await previewSlide(page, 2);
      const dialog = page.getByRole("dialog", { name: "Preview of slide 2 (English)" });
      await dialog.waitFor();
      expect(await dialog.locator(".preview-tags").textContent()).toContain("Estimated timing");
      expect(await dialog.locator(".preview-tags").textContent()).toContain("No voice yet");
      expect(await page.locator("audio").count()).toBe(0);
      const image = dialog.locator("img.tvrl-image").first();
      await expect.poll(() => image.evaluate((el) => (el as HTMLImageElement).naturalWidth)).toBeGreaterThan(0);
      expect(await image.getAttribute("src")).toMatch(/^data:image\//);

      // The camera moves while the clock runs; its scale is sampled in the page on every frame,
      // so a slow test process cannot miss the zoom.
      await page.evaluate(() => {
        const seen = { min: Infinity, max: -Infinity };
        const sample = () => {
          const cam = document.querySelector('[role="dialog"] .tvrl-cam');
          if (cam) {
            const a = new DOMMatrix(getComputedStyle(cam).transform).a;
            seen.min = Math.min(seen.min, a);
            seen.max = Math.max(seen.max, a);
          }
          requestAnimationFrame(sample);
        };
        sample();
        (window as unknown as { __camScale: typeof seen }).__camScale = seen;
      });
      const zoomed = () => page.evaluate(() => {
        const seen = (window as unknown as { __camScale: { min: number; max: number } }).__camScale;
        return seen.max - seen.min;
      });
      await expect.poll(zoomed, { timeout: 20000 }).toBeGreaterThan(0.05);
      await spacePausesAndResumes(page);
      const text = (await clockText(page))!;
      const total = text.split(" / ")[1];
      await expect.poll(() => clockText(page), { timeout: 60000 }).toBe(`${total} / ${total}`);
      await page.getByRole("button", { name: "Play" }).waitFor();

      await page.keyboard.press("ArrowRight");
      await page.getByRole("dialog", { name: "Preview of slide 3 (English)" }).waitFor();
      const asked = () => frames.commands.filter((c) => c.cmd === "ir_preview").length;
      const before = asked();
      // Past the last slide nothing is asked: stepping back then asks once, for slide 2.
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("ArrowLeft");
      await page.getByRole("dialog", { name: "Preview of slide 2 (English)" }).waitFor();
      const slides = () => frames.commands.filter((c) => c.cmd === "ir_preview").slice(before).map((c) => (c.args as { slide: number }).slide);
      await expect.poll(slides).toEqual([2]);
      await page.keyboard.press("ArrowRight");
      await page.getByRole("dialog", { name: "Preview of slide 3 (English)" }).waitFor();
      await expect.poll(slides).toEqual([2, 3]);
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      await page.locator(".card-head .preview-button").click();
      await page.getByRole("dialog", { name: "Preview of slide 3 (English)" }).waitFor();
      await page.mouse.click(6, 6);
      await page.getByRole("dialog").waitFor({ state: "detached" });
      expect(frames.commands.some((c) => c.cmd === "project_synthesize")).toBe(false);
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, 150000);

  it("a silent slide of a generated project plays again after a seek and from its end", async () => {
    const dir = tempDir("tavrel-preview-");
    const pptx = deck(dir, "Review");
    const { models, manifest } = voicedModels(dir);
    const fonts = join(dir, "fonts");
    mkdirSync(fonts);
    copyFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", join(fonts, "DejaVuSans.ttf"));
    const app = await startApp({ models, manifest, env: importEnv(fonts) });
    const { context, page, log } = await shellPage(browser());
    try {
      await createFromStart(page, app.url, pptx, join(dir, "projects"));
      // Slide 3 without narration: its audio is silence.
      await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(2).click();
      await narration(page).fill("");
      await expect.poll(() => page.locator(".slide-item .badge.draft").count()).toBe(0);
      await page.locator(".card-head .preview-button").click();
      const dialog = page.getByRole("dialog", { name: "Preview of slide 3 (English)" });
      await dialog.waitFor({ timeout: 60000 });
      const total = (await clockText(page))!.split(" / ")[1];
      const atEnd = `${total} / ${total}`;
      await expect.poll(() => clockText(page)).toBe(atEnd);
      await page.getByRole("button", { name: "Play" }).waitFor();

      const max = Number(await page.getByRole("slider", { name: "Position" }).getAttribute("max"));
      await page.getByRole("slider", { name: "Position" }).fill(String(Math.round(max / 2)));
      await page.getByRole("button", { name: "Play" }).click();
      await expect.poll(() => sliderValue(page)).toBeGreaterThan(Math.round(max / 2));
      await expect.poll(() => clockText(page)).toBe(atEnd);
      // From the end, Play starts again at 0 and runs to the end.
      await page.getByRole("button", { name: "Play" }).click();
      await expect.poll(() => sliderValue(page)).toBeGreaterThan(0);
      await expect.poll(() => clockText(page)).toBe(atEnd);
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);

  it("keeps Tab and Shift+Tab inside the dialog and gives the focus back to the Preview button", async () => {
    const app = await startApp();
    const { context, page, log } = await shellPage(browser());
    try {
      await page.goto(app.url);
      await page.getByRole("button", { name: "Explore the demo project" }).click();
      await page.getByRole("list", { name: "Slides" }).waitFor();
      const dialog = page.getByRole("dialog", { name: "Preview of slide 2 (English)" });
      const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
      const onPreviewButton = () => page.evaluate(() => document.activeElement?.classList.contains("preview-button") ?? false);
      // Closed by Escape, by its own button and by a click outside: the focus goes back each time.
      const closers: [string, () => Promise<void>][] = [
        ["Escape", () => page.keyboard.press("Escape")],
        ["Close", () => dialog.getByRole("button", { name: "Close" }).click()],
        ["outside", () => page.mouse.click(6, 6)],
      ];
      for (const [how, close] of closers) {
        await previewSlide(page, 2);
        await dialog.waitFor();
        for (const key of ["Tab", "Shift+Tab"]) {
          for (let i = 0; i < 12; i++) {
            await page.keyboard.press(key);
            expect(await inDialog(), `${how}: ${key} ${i + 1}`).toBe(true);
          }
        }
        await close();
        await dialog.waitFor({ state: "detached" });
        await expect.poll(onPreviewButton, { message: how }).toBe(true);
      }
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, 150000);
});
