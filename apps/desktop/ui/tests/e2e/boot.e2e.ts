import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifactPath, expectClean, launch, newContext, watchPage } from "./support/browser";
import { Rejection, startDouble, type Double } from "./support/double";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";

const MB = 1024 * 1024;
const packs = (kokoro: string) => [
  { id: "fonts", purpose: "fonts", state: "ready", bytes_present: 40 * MB, bytes_total: 40 * MB },
  { id: "kokoro", purpose: "speech", state: kokoro, bytes_present: 0, bytes_total: 320 * MB },
  { id: "voicevox-ja", purpose: "voices", state: "missing", bytes_present: 0, bytes_total: 900 * MB },
  { id: "gemma4", purpose: "language model", state: "missing", bytes_present: 0, bytes_total: 4800 * MB },
];
const progress = (done: number, over: Record<string, unknown> = {}) => ({
  id: "kokoro", file: "kokoro-v1.0.onnx", phase: "downloading", done, total: 320 * MB,
  file_done: done, file_total: 310 * MB, bytes_per_sec: 6.5 * MB, eta_secs: 37, state: "downloading", ...over,
});

const MODELS_DIR = "/home/user/.local/share/Tavrel/models";
const FAILURE = "download failed (https://models.example/kokoro/kokoro-v1.0.onnx): connection closed early";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

// A page on the double whose first download is held until the test releases it.
async function downloadingPage(locale: string, fail = false) {
  const context = await newContext(browser, { locale });
  const double = await startDouble(context);
  let release: () => void = () => {};
  const held = new Promise<void>((r) => (release = r));
  double.on("models_status", () => packs("missing"));
  double.on("ui_environment", () => ({ sandboxed: false, default_output_dir: "", models_dir: MODELS_DIR }));
  double.on("models_download", async () => {
    await held;
    if (fail) {
      // As the core ends a failed download: the file that failed and the bytes still held.
      double.emit("models:progress", progress(181 * MB, { phase: "failed", state: "failed", bytes_per_sec: 0, eta_secs: null }));
      throw new Rejection({ code: "E205", message_key: "error.models.failed", detail: FAILURE });
    }
    return packs("ready")[1];
  });
  const page = await context.newPage();
  const log = watchPage(page);
  return { context, double, page, log, release };
}

async function waitDownloading(page: Page, double: Double) {
  await page.waitForSelector(".boot-card");
  await expect.poll(() => double.requests.some((r) => r.cmd === "models_download")).toBe(true);
}

describe("boot screen on the double", () => {
  it("all packs ready: the frame shows without the download screen", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const double = await startDouble(context);
    const ready = packs("ready").map((p) => ({ ...p, state: "ready" }));
    double.on("models_status", () => ready);
    const page = await context.newPage();
    const log = watchPage(page);
    await page.goto(double.url);
    await page.waitForSelector(".topbar");
    expect(await page.locator(".boot-card").count()).toBe(0);
    expect(await page.locator("#boot-splash").count()).toBe(0);
    // The page asks for the first run as it stands and follows it; the core checks the packs.
    expect(double.requests.filter((r) => r.id !== 0).map((r) => r.cmd).filter((c) => c.startsWith("models_"))).toEqual(["models_first_status", "models_first_run"]);
    expect(double.requests.filter((r) => r.id === 0).map((r) => r.cmd)).toEqual(["models_status", "models_status"]);
    expect(await page.locator(".chips .chip").count()).toBe(4);
    await expectClean(page, log);
    await context.close();
  });

  it("stall: no change of done for more than 5 s shows the hint; more bytes hide it", async () => {
    const { context, double, page, log, release } = await downloadingPage("en-US");
    await page.clock.install();
    await page.goto(double.url);
    await waitDownloading(page, double);
    double.emit("models:progress", progress(100 * MB));
    await page.getByText("Downloading · Chinese and English voices (Kokoro)").waitFor();
    expect(await page.getByText("The connection is slow; still waiting…").count()).toBe(0);
    await page.clock.runFor(4000);
    expect(await page.getByText("The connection is slow; still waiting…").count()).toBe(0);
    await page.clock.runFor(2000);
    await page.getByText("The connection is slow; still waiting…").waitFor();
    double.emit("models:progress", progress(101 * MB));
    await page.getByText("The connection is slow; still waiting…").waitFor({ state: "detached" });
    release();
    await expectClean(page, log);
    await context.close();
  });

  // Packs as the core lists them, with their folders and files; `placed` packs are in place.
  const OFFLINE_DETAIL = "download failed (https://models.example/gemma4/gemma-4-E4B-it-Q4_0.gguf): Could not resolve host: models.example";
  const filesOf: Record<string, [string, number][]> = {
    fonts: [["NotoSansCJKjp-Regular.otf", 16467736], ["NotoSansCJKsc-Regular.otf", 16437364]],
    kokoro: [["kokoro-v1.0.onnx", 325532387], ["voices-v1.0.bin", 28214398]],
    "voicevox-ja": [["open_jtalk_dic_utf_8-1.11.tar.gz", 23646843], ["0.vvm", 59308488]],
    gemma4: [["gemma-4-E4B-it-Q4_0.gguf", 4590807392], ["mmproj-gemma-4-E4B-it-Q8_0.gguf", 559874848]],
  };
  const offlinePacks = (placed: Set<string>) =>
    Object.entries(filesOf).map(([id, files]) => {
      const total = files.reduce((n, [, b]) => n + b, 0);
      const ready = placed.has(id);
      return {
        id, purpose: id === "gemma4" ? "llm" : id, state: ready ? "ready" : "missing", bytes_present: ready ? total : 0, bytes_total: total,
        dir: `${MODELS_DIR}/${id}`,
        files: files.map(([name, bytes]) => ({ name, bytes, urls: [`https://models.example/${id}/${name}`], state: ready ? "ready" : "missing" })),
      };
    });

  for (const [locale, d] of [["en-US", enUS], ["ja-JP", jaJP]] as const) {
    it(`offline: says so with the raw text behind Details, lists each pack's files, and lets the person in once the voices are placed (${locale})`, async () => {
      const context = await newContext(browser, { locale });
      const double = await startDouble(context);
      const placed = new Set(["fonts", "kokoro"]);
      double.on("models_status", () => offlinePacks(placed));
      double.on("ui_environment", () => ({ sandboxed: false, default_output_dir: "", models_dir: MODELS_DIR }));
      double.on("models_download", () => {
        throw new Rejection({ code: "E205", message_key: "error.models.offline", detail: OFFLINE_DETAIL });
      });
      const page = await context.newPage();
      const log = watchPage(page);
      await page.setViewportSize({ width: 1366, height: 768 });
      await page.goto(double.url);
      await page.locator(".boot-error").getByText(d["error.models.offline"], { exact: true }).waitFor();
      // The raw text is there for a bug report, folded away.
      expect(await page.locator(".boot-error .tech-details pre").textContent()).toContain(OFFLINE_DETAIL);
      expect(await page.locator(".boot-error .tech-details pre").isVisible()).toBe(false);
      expect(await page.locator(".boot-error .tech-details summary").textContent()).toBe(d["action.details"]);
      // The Japanese voices are still missing: no way in; their files and the model's are listed.
      expect(await page.getByRole("button", { name: d["boot.continue"] }).count()).toBe(0);
      const listed = page.locator(".boot-manual-pack");
      expect(await listed.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.pack))).toEqual(["voicevox-ja", "gemma4"]);
      const model = page.locator('.boot-manual-pack[data-pack="gemma4"]');
      expect(await model.locator(".boot-manual-dir code").textContent()).toBe(`${MODELS_DIR}/gemma4`);
      expect(await model.locator("li .boot-file-name").allTextContents()).toEqual(["gemma-4-E4B-it-Q4_0.gguf", "mmproj-gemma-4-E4B-it-Q8_0.gguf"]);
      expect(await model.locator("li .boot-file-size").first().textContent()).toBe(`4.28 GiB · ${d["boot.fileState.missing"]}`);
      expect(await model.locator("li .boot-url").first().textContent()).toBe("https://models.example/gemma4/gemma-4-E4B-it-Q4_0.gguf");
      await page.screenshot({ path: artifactPath(`boot-offline-${locale}.png`), fullPage: true });

      // The Japanese voices placed by hand and checked: in without the language model, which is marked missing.
      placed.add("voicevox-ja");
      await page.getByRole("button", { name: d["boot.retry"] }).click();
      const go = page.getByRole("button", { name: d["boot.continue"] });
      await go.waitFor();
      expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(d["boot.continue"]);
      expect(await page.locator(".boot-continue-hint").textContent()).toBe(d["boot.continueHint"]);
      expect(await listed.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.pack))).toEqual(["gemma4"]);
      await page.screenshot({ path: artifactPath(`boot-offline-continue-${locale}.png`), fullPage: true });
      await go.click();
      await page.waitForSelector(".topbar");
      const chip = page.locator('.chips .chip[data-pack="gemma4"]');
      expect(await chip.locator(".chip-state").textContent()).toBe(d["models.state.missing"]);
      expect(await page.locator(".chips .chip-ready").count()).toBe(3);
      await expectClean(page, log);
      await context.close();
    });
  }

  for (const locale of ["zh-CN", "ja-JP", "en-US"]) {
    it(`screenshots downloading and failed (${locale})`, async () => {
      const { context, double, page, log, release } = await downloadingPage(locale, true);
      await page.goto(double.url);
      await waitDownloading(page, double);
      double.emit("models:progress", progress(181 * MB));
      await page.locator(".boot-live progress").waitFor();
      expect(await page.evaluate(() => document.documentElement.lang)).toBe(locale);
      await page.screenshot({ path: artifactPath(`boot-downloading-${locale}.png`) });
      release();
      const retry = page.locator("button.primary");
      await retry.waitFor();
      expect(await page.evaluate(() => document.activeElement?.className)).toBe("primary");
      expect(await page.locator(".boot-cause").textContent()).toContain("kokoro-v1.0.onnx");
      expect(await page.locator(".boot-error .tech-details pre").textContent()).toContain(FAILURE);
      await page.locator(".boot-folder code").getByText(MODELS_DIR).waitFor();
      expect(await page.locator(".boot-actions button").count()).toBe(2);
      // The failed pack keeps its bytes: 181 of 320 MiB.
      expect(await page.locator(".boot-pack.active, .boot-pack").nth(1).textContent()).toContain(" 57%");
      await page.screenshot({ path: artifactPath(`boot-failed-${locale}.png`) });
      await expectClean(page, log);
      await context.close();
    });
  }
});
