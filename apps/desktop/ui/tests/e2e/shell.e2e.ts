// The built page served by the real shell.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp, TAVREL, type App } from "./support/app";
import { expectClean, launch, newContext, watchPage } from "./support/browser";
import { tempDir } from "./support/fixtures";
import { fileOf, PackServer, writeManifest } from "./support/packs";

const DIST = process.env.TVRL_UI_DIST ?? "";

let browser: Browser;
let app: App;
beforeAll(async () => {
  browser = await launch();
  app = await startApp();
});
afterAll(async () => {
  await browser?.close();
  await app?.stop();
});

describe("the UI in the real shell", () => {
  it("--verify-frontend passes with the built page, which is exactly three files", () => {
    const home = mkdtempSync(join(tmpdir(), "tavrel-verify-"));
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "d"), XDG_CONFIG_HOME: join(home, "c") };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync(TAVREL, ["--verify-frontend"], { env, encoding: "utf8", timeout: 30000 });
    rmSync(home, { recursive: true, force: true });
    expect(run.status, run.stderr).toBe(0);

    // index.html, one main module, one stylesheet and the source view's lazily loaded chunk.
    expect(readdirSync(DIST).sort()).toEqual(["assets", "index.html"]);
    const assets = readdirSync(join(DIST, "assets"));
    const index = readFileSync(join(DIST, "index.html"), "utf8");
    const scripts = [...index.matchAll(/<script type="module"[^>]* src="\.\/assets\/([^"]+)"/g)].map((m) => m[1]);
    expect(scripts.length).toBe(1);
    expect(assets.filter((f) => f.endsWith(".css")).length).toBe(1);
    expect(assets.filter((f) => f.endsWith(".js")).sort()).toEqual([scripts[0], ...assets.filter((f) => /^source-.*\.js$/.test(f))].sort());
    expect(assets.length).toBeLessThanOrEqual(3);
  });

  it("serves the UI's page with the splash, which the frame removes; no violation, no error", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const response = await page.goto(app.url);
    const html = await response!.text();
    expect(html).toContain('id="root"');
    expect(html).not.toContain('id="app-version"');
    expect(html).toContain('<html lang="zh-CN">');
    expect(html).toContain("<title>Tavrel</title>");
    for (const value of ["#10162a", "#e8ecf7", "#39435f", "#6f9bff", ".9s linear", "gap:18px", "font-size:28px", "width:34px"]) {
      expect(html).toContain(value);
    }
    expect(html).not.toContain("__TVRL_CSP_NONCE__");
    await page.waitForSelector(".topbar");
    expect(await page.locator("#boot-splash").count()).toBe(0);
    await expectClean(page, log);
    await context.close();
  });
});

describe("language of the page", () => {
  let server: PackServer;
  let failing: App;
  beforeAll(async () => {
    const file = fileOf("kokoro", "voice.bin", 4096, 1);
    server = new PackServer([file]);
    server.fail("kokoro");
    const base = await server.listen();
    const dir = tempDir("tavrel-manifest-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [{ id: "kokoro", files: [file] }]);
    failing = await startApp({ manifest, models: join(dir, "models") });
  });
  afterAll(async () => {
    await failing?.stop();
    server?.close();
  });

  it.each([
    ["ja-JP", "モデルのダウンロードを完了できませんでした。", "Tavrel を準備しています"],
    ["en-US", "The model download could not finish.", "Getting Tavrel ready"],
  ])("%s", async (locale, failed, title) => {
    const context = await newContext(browser, { locale });
    const page = await context.newPage();
    const log = watchPage(page);
    await page.goto(failing.url);
    await page.getByText(failed).waitFor();
    expect(await page.locator("h1").textContent()).toBe(title);
    expect(await page.evaluate(() => document.documentElement.lang)).toBe(locale);
    await expectClean(page, log);
    await context.close();
  });
});
