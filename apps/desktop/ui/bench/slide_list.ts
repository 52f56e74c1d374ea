// Slide list benchmark: the built page on a loopback transport double with a 200-slide project and
// 200 distinct 1920 × 1080 thumbnails. Reports the time from the snapshot's arrival to the
// painted list, the longest task meanwhile, and the longest task while the list is scrolled
// from top to bottom and a slide is selected. Targets: no task over 100 ms until the list is
// painted, none over 50 ms while scrolling. Run with `npm run bench` after building the UI;
// TVRL_BENCH_TRACE=<file> also writes a Chromium trace with CPU samples of the whole run.
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launch, newContext } from "../tests/e2e/support/browser";
import { encodePng, type Rgb } from "./png";
import { startBenchServer } from "./server";

const SLIDES = 200;
const here = fileURLToPath(new URL(".", import.meta.url));
process.env.TVRL_SHELL_PAGE_DIR ??= join(here, "..", "..", "shell", "page");
process.env.TVRL_UI_DIST ??= join(here, "..", "..", "..", "..", "build", "apps", "desktop", "ui", "dist");

function thumbnail(n: number): string {
  const hue = (n * 47) % 360;
  const tone = (k: number): Rgb => {
    const c = (v: number) => Math.round(128 + 110 * Math.cos(((hue + v) * Math.PI) / 180));
    return [c(0 + k), c(120 + k), c(240 + k)];
  };
  const bars = Array.from({ length: 6 }, (_, i) => {
    const h = 120 + ((n * 37 + i * 91) % 600);
    return { x: 900 + i * 150, y: 960 - h, w: 110, h, color: tone(60 * i) };
  });
  const png = encodePng(1920, 1080, [245, 247, 250], [
    { x: 0, y: 0, w: 1920, h: 140, color: tone(0) },
    { x: 120, y: 220, w: 300 + (n % 50) * 10, h: 60, color: [40, 48, 64] },
    { x: 120, y: 320, w: 600, h: 24, color: [120, 130, 150] },
    ...bars,
  ]);
  return `data:image/png;base64,${png.toString("base64")}`;
}

function slide(n: number) {
  return {
    slide: n, title: `Slide ${n} [focus: chart_${n}] results`, body: `Narration of slide ${n}. `.repeat(6), has_section: true,
    section_hash: `h${n}`, spoken_text: `Narration of slide ${n}.`, lang: "en", needs_translation: n % 7 === 0,
    elements: [{ id: `chart_${n}`, kind: "chart", bbox: [0.45, 0.3, 0.5, 0.6], text: "", aliases: [`chart_${n}`] }],
    motion: { override: null, effective: "zoom_and_highlight", highlight: null, source: n % 5 === 0 ? "user" : "auto", can_focus: true },
    transition: { effect: "fade_cross", duration_ms: 700 }, transition_explicit: false,
    actions: [{ type: "zoom_and_highlight", target_bbox: [0.45, 0.3, 0.5, 0.6], trigger_word: "results", occurrence: 0, duration_ms: 900, degraded: false }],
    diagnostics: n % 11 === 0 ? [{ source: "story", code: "STORY005", severity: "warning", line: n, slide: n, message: "note" }] : [],
  };
}

// Page side: arrival times of large WebSocket messages, long tasks, and the paint of the list.
function instrument(count: number) {
  const w = window as unknown as Record<string, unknown>;
  const arrivals: number[] = [];
  const tasks: { start: number; duration: number }[] = [];
  w.__bench = { arrivals, tasks, painted: null as number | null };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener("message", (e) => {
        if (typeof e.data === "string" && e.data.length > 100000) arrivals.push(performance.now());
      });
    }
  };
  const watch = new MutationObserver(() => {
    if (document.querySelectorAll(".slide-item").length < count) return;
    watch.disconnect();
    requestAnimationFrame(() => setTimeout(() => ((w.__bench as { painted: number | null }).painted = performance.now())));
  });
  document.addEventListener("DOMContentLoaded", () => watch.observe(document.body, { childList: true, subtree: true }));
}

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

it("slide list with 200 slides and thumbnails", async () => {
  const thumbs = Array.from({ length: SLIDES }, (_, i) => ({ slide: i + 1, data_url: thumbnail(i + 1) }));
  const snapshot = {
    project_id: "p1", project_name: "Bench", story_md: "", storyboard_yaml: "", diagnostics: [], notices: [], active_lang: "en",
    languages: [{ lang: "en", primary: true, slides: SLIDES, untranslated: 0, job: null }], languages_rev: 1,
    slides: Array.from({ length: SLIDES }, (_, i) => slide(i + 1)),
  };
  const context = await newContext(browser, { locale: "en-US", viewport: { width: 1400, height: 900 } });
  const double = await startBenchServer(process.env.TVRL_UI_DIST!, process.env.TVRL_SHELL_PAGE_DIR!);
  double.on("models_status", () =>
    ["fonts", "kokoro", "voicevox-ja", "gemma4"].map((id) => ({ id, purpose: id, state: "ready", bytes_present: 10, bytes_total: 10 })),
  );
  double.on("update_check", () => {
    throw { code: "E703", message_key: "error.update.failed", detail: "updates are not configured" };
  });
  double.on("ui_environment", () => ({ sandboxed: false, default_output_dir: "" }));
  double.on("demo_thumbnails", () => []);
  double.on("project_create", () => ({ project_id: "p1", project_path: "/w/Bench.tavpro", name: "Bench", state: "timeline_ready", subtitles: true, template_default: "data_focus_v1" }));
  double.on("ir_get", (a) => (a.project_id === "p1" ? snapshot : { ...snapshot, project_id: "demo", slides: snapshot.slides.slice(0, 1) }));
  double.on("project_thumbnails", () => thumbs);
  double.on("project_audio_state", () => []);
  double.on("voice_catalog", () => ({ options: [{ id: "kokoro:af_heart", label: "Heart" }], current: "", auto: "kokoro:af_heart", overrides: {} }));
  await context.addInitScript(instrument, SLIDES);
  const page = await context.newPage();
  const trace = process.env.TVRL_BENCH_TRACE;
  if (trace) await browser.startTracing(page, { path: trace, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "disabled-by-default-v8.cpu_profiler"] });
  await page.goto(double.url);
  await page.getByLabel("PPTX file").fill("/w/Bench.pptx");
  await page.getByRole("button", { name: "Create project" }).click();
  await page.waitForFunction(() => (window as unknown as { __bench: { painted: number | null } }).__bench.painted !== null, null, { timeout: 120000 });

  // Scroll the list from top to bottom, then select a slide near the end. The steps run in the
  // page, so no automation query (role lookups walk the whole tree) lands in the measured tasks.
  const scrollFrom = await page.evaluate(() => performance.now());
  await page.evaluate(async (count) => {
    const list = document.querySelector<HTMLElement>(".slide-list")!;
    const pause = () => new Promise((r) => setTimeout(r, 40));
    for (let top = 0; top <= list.scrollHeight - list.clientHeight; top += 240) {
      list.scrollTo({ top });
      await pause();
    }
    document.querySelectorAll<HTMLElement>(".slide-item")[count - 3].click();
    while (document.querySelector(".card-head h2")?.textContent !== `Slide ${count - 2} results`) await pause();
  }, SLIDES);
  await page.waitForTimeout(300);
  const scrollTo = await page.evaluate(() => performance.now());
  if (trace) await browser.stopTracing();

  const figures = await page.evaluate(
    ([from, to]) => {
      const b = (window as unknown as { __bench: { arrivals: number[]; tasks: { start: number; duration: number }[]; painted: number } }).__bench;
      const arrived = Math.max(...b.arrivals.filter((t) => t <= b.painted));
      const overlapping = (a: number, z: number) => b.tasks.filter((t) => t.start + t.duration >= a && t.start <= z);
      const ms = (list: { duration: number }[]) => list.map((t) => Math.round(t.duration));
      // A task holding a large message's arrival is the browser delivering that message.
      const delivering = (t: { start: number; duration: number }) => b.arrivals.some((a) => a >= t.start && a <= t.start + t.duration);
      const load = ms(overlapping(arrived, b.painted));
      const page = ms(overlapping(arrived, b.painted).filter((t) => !delivering(t)));
      const scroll = ms(overlapping(from, to));
      return { toPaint: b.painted - arrived, loadTask: Math.max(0, ...load), pageTask: Math.max(0, ...page), scrollTask: Math.max(0, ...scroll), load, scroll };
    },
    [scrollFrom, scrollTo],
  );
  const ms = (v: number) => (v === 0 ? "none over 50 ms" : `${v.toFixed(1)} ms`);
  console.log(
    [
      `slide_list: ${SLIDES} slides, ${SLIDES} thumbnails 1920x1080`,
      `  snapshot arrival to painted list: ${figures.toPaint.toFixed(1)} ms`,
      `  longest task until painted:       ${ms(figures.loadTask)} (target: none over 100 ms) ${figures.loadTask <= 100 ? "met" : "MISSED"}`,
      `    long tasks (ms): ${figures.load.join(", ") || "none"}`,
      `    longest besides delivering the large messages: ${ms(figures.pageTask)}`,
      `  longest task scrolling + select:  ${ms(figures.scrollTask)} (target: none over 50 ms) ${figures.scrollTask <= 50 ? "met" : "MISSED"}`,
      `    long tasks (ms): ${figures.scroll.join(", ") || "none"}`,
    ].join("\n"),
  );
  expect(figures.toPaint).toBeGreaterThan(0);
  await context.close();
  await double.close();
});
