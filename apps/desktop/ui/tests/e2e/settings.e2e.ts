// The update banner and the settings page on the double.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { readyDouble, Rejection } from "./support/double";
import { tabTo } from "./support/fixtures";
import { unlabelledControls } from "./support/labels";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const about = {
  version: "1.1.0",
  voicevox: [{ name: "Zundamon", credit: "VOICEVOX:ずんだもん", terms_url: "https://example.invalid/terms" }],
  components: [{ name: "Preact", license: "MIT", url: "https://preactjs.com" }],
  licenses_dir: "/opt/tavrel/licenses",
};

async function page(locale = "en-US") {
  const context = await newContext(browser, { locale });
  const double = await readyDouble(context);
  double.on("about_view", () => about);
  const p = await context.newPage();
  const log = watchPage(p);
  return { context, double, page: p, log };
}

describe("update banner and settings", () => {
  it("update banner: installing disables both buttons; a failure re-enables them and toasts; later hides it", async () => {
    const { context, double, page: p, log } = await page();
    double.on("update_check", () => ({ supported: true, current: "1.1.0", version: "1.2.0", notes: "" }));
    let fail: () => void = () => {};
    double.on("update_install", () => new Promise((_r, rej) => (fail = () => rej(new Rejection({ code: "E703", message_key: "error.update.failed" })))));
    await p.goto(double.url);
    await p.getByText("Version 1.2.0 is available").waitFor();
    await p.getByRole("button", { name: "Update and restart" }).click();
    await p.getByRole("button", { name: "Downloading the update…" }).waitFor();
    expect(await p.getByRole("button", { name: "Downloading the update…" }).isDisabled()).toBe(true);
    expect(await p.getByRole("button", { name: "Later" }).isDisabled()).toBe(true);
    fail();
    await p.getByRole("status").getByText("The update failed; try again later or download it again from the website").waitFor();
    expect(await p.getByRole("button", { name: "Update and restart" }).isDisabled()).toBe(false);
    await p.getByRole("button", { name: "Later" }).click();
    expect(await p.getByText("Version 1.2.0 is available").count()).toBe(0);
    await expectClean(p, log);
    await context.close();
  });

  it("device tab, rebench, refused clipboard and the licences folder", async () => {
    const { context, double, page: p, log } = await page();
    const device = { supported: true, preference: "auto", devices: [{ id: "g0", name: "Radeon", discrete: true }], benchmark: null, session_cpu_only: false };
    double.on("llm_backend_status", () => device);
    double.on("llm_backend_set", (a) => ({ ...device, preference: a.preference }));
    double.on("ui_open_path", () => null);
    await p.addInitScript(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
      document.execCommand = () => false;
    });
    await p.goto(double.url);
    await p.getByRole("button", { name: "Settings" }).click();
    await p.getByRole("tab", { name: "AI device" }).click();
    expect(await unlabelledControls(p)).toEqual([]);
    await p.getByLabel("Device for the on-device AI").selectOption("cpu");
    await expect.poll(() => double.requests.find((r) => r.cmd === "llm_backend_set")?.args).toEqual({ preference: "cpu", rebench: false });
    await p.getByRole("button", { name: "Detect again" }).click();
    await p.getByRole("status").getByText("The next on-device AI run will measure again").waitFor();
    await p.getByRole("tab", { name: "Credits & licenses" }).click();
    await p.getByRole("button", { name: "Copy" }).click();
    await p.getByRole("status").getByText("Copy failed — check clipboard permissions").waitFor();
    await p.getByRole("button", { name: "Open full license texts" }).click();
    await expect.poll(() => double.requests.find((r) => r.cmd === "ui_open_path")?.args).toEqual({ path: "/opt/tavrel/licenses", reveal: false });
    expect(await unlabelledControls(p)).toEqual([]);
    await p.screenshot({ path: artifactPath("settings-en-US.png"), fullPage: true });
    await expectClean(p, log);
    await context.close();
  });

  it("without update settings neither the banner nor the update row shows, and no error appears", async () => {
    const { context, double, page: p, log } = await page();
    await p.goto(double.url);
    await p.getByRole("button", { name: "Settings" }).click();
    await p.getByText("Tavrel version 1.1.0").waitFor();
    expect(await p.getByRole("tab").count()).toBe(1);
    expect(await p.getByText("Check for updates").count()).toBe(0);
    expect(await p.locator(".banner").count()).toBe(0);
    await expectClean(p, log);
    await context.close();
  });
});

describe("settings on the real shell", () => {
  it("the credits come from the about view; no device tab; no update settings shows no banner, row or error", async () => {
    const app = await startApp();
    const context = await newContext(browser, { locale: "en-US" });
    const p = await context.newPage();
    const log = watchPage(p);
    const frames = recordFrames(p);
    try {
      await p.goto(app.url);
      await p.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
      await tabTo(p, "Settings");
      await p.keyboard.press("Enter");
      await p.getByText("Tavrel version 1.1.0").waitFor();
      const rows = p.locator(".components tr");
      await rows.first().waitFor();
      expect(await rows.count()).toBeGreaterThan(0);
      expect(await p.getByRole("tab").allTextContents()).toEqual(["Credits & licenses"]);
      await expect.poll(() => frames.commands.some((c) => c.cmd === "update_check")).toBe(true);
      expect(await p.getByText("Check for updates").count()).toBe(0);
      expect(await p.locator(".banner").count()).toBe(0);
      expect(frames.commands.filter((c) => c.cmd === "about_view").length).toBe(1);
      await tabTo(p, "Back");
      await p.keyboard.press("Enter");
      await p.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
      await expectClean(p, log);
    } finally {
      await context.close();
      await app.stop();
    }
  });
});
