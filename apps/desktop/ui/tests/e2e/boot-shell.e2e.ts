// The first-run download against the real shell: ready packs, a real download, failure and retry.
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { tempDir } from "./support/fixtures";
import { fileOf, PackServer, writeFile, writeManifest } from "./support/packs";
import { enUS } from "../../src/i18n/messages/en-US";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

describe("boot with the real shell", () => {
  it("all packs ready: the frame shows without the download screen", async () => {
    const app = await startApp();
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.waitForSelector(".topbar");
    expect(frames.commands.map((c) => c.cmd).filter((c) => c.startsWith("models_"))).toEqual(["models_status", "models_status"]);
    expect(frames.events.filter((e) => e.event === "models:progress")).toEqual([]);
    expect(await page.locator(".chips .chip-ready").count()).toBeGreaterThan(0);
    await expectClean(page, log);
    await context.close();
    await app.stop();
  });

  it("a real download shows live figures from the core's events, then the frame", async () => {
    const present = fileOf("fonts", "font.otf", 64 * 1024, 2);
    const slow = fileOf("kokoro", "voice.onnx", 3 * 1024 * 1024, 3);
    const server = new PackServer([present, slow]);
    server.bytesPerTick = 96 * 1024;
    const base = await server.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [
      { id: "fonts", files: [present] },
      { id: "kokoro", files: [slow] },
    ]);
    const models = join(dir, "models");
    writeFile(join(models, "fonts"), present.name, present.body);
    const app = await startApp({ manifest, models });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.getByText("Downloading · Chinese and English voices (Kokoro)").waitFor();
    await expect.poll(() => page.locator(".boot-figures").textContent(), { timeout: 20000 }).toMatch(/ MB \/ 3\.0 MB .*\/s · /);
    expect(await page.locator(".boot-live-percent").textContent()).toMatch(/^\d+%$/);
    await page.waitForSelector(".topbar", { timeout: 60000 });
    expect(await page.locator(".chips .chip-ready").count()).toBe(2);
    // The present file is verified by the core without a request.
    expect(server.requests.filter((r) => r.startsWith("/fonts/"))).toEqual([]);
    const downloads = frames.commands.filter((c) => c.cmd === "models_download").map((c) => c.args);
    expect(downloads).toEqual([{ id: "fonts" }, { id: "kokoro" }]);
    await expectClean(page, log);
    await context.close();
    await app.stop();
    server.close();
  });

  it("failure names the file, the reason and the models folder and keeps the bytes held; after the repair, keyboard retry downloads only that pack", async () => {
    const good = fileOf("fonts", "font.otf", 32 * 1024, 4);
    const bad = fileOf("kokoro", "voice.onnx", 48 * 1024, 5);
    const server = new PackServer([good, bad]);
    server.fail("kokoro");
    const base = await server.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [
      { id: "fonts", files: [good] },
      { id: "kokoro", files: [bad] },
    ]);
    // Half of the refused file arrived in an earlier run.
    writeFile(join(dir, "models", "kokoro"), `${bad.name}.part`, bad.body.subarray(0, 24 * 1024));
    const app = await startApp({ manifest, models: join(dir, "models") });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.getByText("The model download could not finish.").waitFor({ timeout: 60000 });
    await page.getByText("Model download or verification failed").waitFor();
    expect(await page.locator(".boot-cause").textContent()).toBe("voice.onnx could not be downloaded.");
    expect(await page.locator(".boot-error .tech-details pre").textContent()).toContain(`download failed (${base}/kokoro/voice.onnx): HTTP 403 Forbidden`);
    await page.locator(".boot-folder code").getByText(join(dir, "models")).waitFor();
    await page.getByRole("button", { name: "Open models folder" }).waitFor();
    const kokoro = page.locator(".boot-pack").filter({ hasText: "Chinese and English voices (Kokoro)" });
    expect(await kokoro.locator(".boot-row-head span").nth(1).textContent()).toBe("Failed 50%");
    expect(await page.locator(".boot-overall > .boot-row-head").textContent()).toContain("56.0 KB / 80.0 KB · 70%");
    await page.screenshot({ path: artifactPath("boot-failed-shell-en-US.png") });
    expect(frames.commands.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "fonts" }, { id: "kokoro" }]);

    server.fail("kokoro", false);
    frames.commands.length = 0;
    await page.locator("body").focus();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    let focused = "";
    for (let i = 0; i < 10 && focused !== "Retry download"; i++) {
      await page.keyboard.press("Tab");
      focused = await page.evaluate(() => document.activeElement?.textContent ?? "");
    }
    expect(focused).toBe("Retry download");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".topbar", { timeout: 60000 });
    expect(frames.commands.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "kokoro" }]);
    await expectClean(page, log);
    await context.close();
    await app.stop();
    server.close();
  });

  it("offline with the voices placed by hand: says the computer is offline, lists the model's files and goes on without it", async () => {
    const font = fileOf("fonts", "font.otf", 16 * 1024, 6);
    const voice = fileOf("kokoro", "voice.onnx", 64 * 1024, 7);
    const model = fileOf("gemma4", "model.gguf", 96 * 1024, 8);
    // Nothing listens where the model would come from: the connection is refused, as with no network.
    const gone = new PackServer([]);
    const nowhere = await gone.listen();
    gone.close();
    const served = new PackServer([font, voice]);
    const base = await served.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [
      { id: "fonts", files: [font] },
      { id: "kokoro", files: [voice], purpose: "tts" },
      { id: "gemma4", files: [model], purpose: "llm", source: nowhere },
    ]);
    const models = join(dir, "models");
    writeFile(join(models, "fonts"), font.name, font.body);
    writeFile(join(models, "kokoro"), voice.name, voice.body);
    const app = await startApp({ manifest, models });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    await page.goto(app.url);
    // The download retries with its back-off before it gives up.
    await page.locator(".boot-error").getByText(enUS["error.models.offline"], { exact: true }).waitFor({ timeout: 60000 });
    expect(await page.locator(".boot-error .tech-details pre").textContent()).toMatch(new RegExp(`\ndownload failed \\(${nowhere}/gemma4/model\\.gguf\\): `));
    expect(await page.locator(".boot-error .tech-details pre").isVisible()).toBe(false);
    const listed = page.locator(".boot-manual-pack");
    expect(await listed.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.pack))).toEqual(["gemma4"]);
    expect(await listed.locator(".boot-manual-dir code").textContent()).toBe(join(models, "gemma4"));
    expect(await listed.locator(".boot-file-name").textContent()).toBe("model.gguf");
    // The failed try left its (empty) .part behind.
    expect(await listed.locator(".boot-file-size").textContent()).toBe("96.0 KB · incomplete");
    expect(await listed.locator(".boot-url").textContent()).toBe(`${nowhere}/gemma4/model.gguf`);
    // The placed files were checked without a request.
    expect(served.requests).toEqual([]);
    const go = page.getByRole("button", { name: "Continue without the language model" });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Continue without the language model");
    await page.screenshot({ path: artifactPath("boot-offline-shell-en-US.png"), fullPage: true });
    await go.click();
    await page.waitForSelector(".topbar");
    expect(await page.locator('.chips .chip[data-pack="gemma4"] .chip-state').textContent()).toBe("missing");
    expect(await page.locator(".chips .chip-ready").count()).toBe(2);
    await expectClean(page, log);
    await context.close();
    await app.stop();
    served.close();
  });
});
