// The start screen on the double: busy create, rejected create, Browse, drops, sandbox.
import { mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { readyDouble, Rejection } from "./support/double";
import { tempDir } from "./support/fixtures";
import { unlabelledControls } from "./support/labels";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";
import { zhCN } from "../../src/i18n/messages/zh-CN";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

async function startPage(options: { locale?: string; deviceScaleFactor?: number } = {}) {
  const context = await newContext(browser, { locale: options.locale ?? "en-US", deviceScaleFactor: options.deviceScaleFactor ?? 1 });
  const double = await readyDouble(context);
  const page = await context.newPage();
  const log = watchPage(page);
  return { context, double, page, log };
}

describe("start screen", () => {
  it("a held create shows the spinner and the opening text with the form disabled; a refusal keeps the form", async () => {
    const { context, double, page, log } = await startPage();
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    double.on("project_create", async () => {
      await held;
      throw new Rejection({ code: "E402", message_key: "error.project.exists", detail: "/work/decks/q3 exists" });
    });
    await page.goto(double.url);
    await page.getByLabel("PPTX file").fill("/work/decks/q3.pptx");
    expect(await page.getByLabel("Output folder").inputValue()).toBe("/work/decks");
    await page.getByRole("radio", { name: /Rich/ }).check();
    await page.getByRole("button", { name: "Create project" }).click();
    const busy = page.locator(".card button.primary");
    await page.getByText("Opening the project…").waitFor();
    expect(await busy.locator(".spinner").count()).toBe(1);
    expect(await page.getByLabel("PPTX file").isDisabled()).toBe(true);
    expect(await page.getByRole("radio", { name: /Standard/ }).isDisabled()).toBe(true);
    expect(double.requests.find((r) => r.cmd === "project_create")?.args).toEqual({
      pptx_path: "/work/decks/q3.pptx", output_dir: "/work/decks", template: "education_warm_v1",
    });
    release();
    await page.getByText("A project with that name already exists there; use Open project instead", { exact: true }).waitFor();
    expect(await page.locator(".tech-details pre").textContent()).toBe("E402 error.project.exists\n/work/decks/q3 exists");
    await page.getByRole("status").getByText("Operation failed; see the error panel").waitFor();
    expect(await page.getByLabel("PPTX file").inputValue()).toBe("/work/decks/q3.pptx");
    expect(await page.getByRole("radio", { name: /Rich/ }).isChecked()).toBe(true);
    await expectClean(page, log);
    await context.close();
  });

  it("Browse is disabled while its dialog is open and a chosen path replaces the value", async () => {
    const { context, double, page, log } = await startPage();
    let answer: (v: string | null) => void = () => {};
    double.on("ui_pick_path", () => new Promise((r) => (answer = r)));
    await page.goto(double.url);
    const deckBrowse = page.locator(".path-field").first().getByRole("button", { name: "Browse…" });
    await deckBrowse.click();
    await expect.poll(() => deckBrowse.isDisabled()).toBe(true);
    expect(double.requests.find((r) => r.cmd === "ui_pick_path")?.args).toEqual({ kind: "pptx", title: "PPTX file" });
    answer("/picked/deck.pptx");
    await expect.poll(() => page.getByLabel("PPTX file").inputValue()).toBe("/picked/deck.pptx");
    expect(await deckBrowse.isDisabled()).toBe(false);
    await deckBrowse.click();
    await expect.poll(() => double.requests.filter((r) => r.cmd === "ui_pick_path").length).toBe(2);
    expect(double.requests.filter((r) => r.cmd === "ui_pick_path")[1].args).toEqual({ kind: "pptx", title: "PPTX file", start: "/picked/deck.pptx" });
    answer(null);
    await expect.poll(() => deckBrowse.isDisabled()).toBe(false);
    expect(await page.getByLabel("PPTX file").inputValue()).toBe("/picked/deck.pptx");
    await expectClean(page, log);
    await context.close();
  });

  it("at device scale factor 2 a drop in the output field sets only it; a drop outside sets nothing", async () => {
    const { context, double, page, log } = await startPage({ deviceScaleFactor: 2 });
    double.on("ui_grant_access", () => true);
    await page.goto(double.url);
    await page.getByLabel("Output folder").waitFor();
    const box = (await page.getByLabel("Output folder").boundingBox())!;
    double.emit("shell:file-drop", { paths: ["/dropped/folder"], position: { x: (box.x + 10) * 2, y: (box.y + 5) * 2 } });
    await expect.poll(() => page.getByLabel("Output folder").inputValue()).toBe("/dropped/folder");
    expect(await page.getByLabel("PPTX file").inputValue()).toBe("");
    expect(double.requests.filter((r) => r.cmd === "ui_grant_access").map((r) => r.args)).toEqual([{ path: "/dropped/folder" }]);
    double.emit("shell:file-drop", { paths: ["/elsewhere.pptx"], position: { x: 5, y: 5000 } });
    await page.waitForTimeout(200);
    expect(await page.getByLabel("PPTX file").inputValue()).toBe("");
    expect(await page.getByLabel("Output folder").inputValue()).toBe("/dropped/folder");
    await expectClean(page, log);
    await context.close();
  });

  it("sandboxed shows the hint and the output folder no longer follows the deck", async () => {
    const { context, double, page, log } = await startPage();
    double.on("ui_environment", () => ({ sandboxed: true, default_output_dir: "/container/Projects" }));
    await page.goto(double.url);
    await page.getByText(/The App Sandbox can only write/).waitFor();
    await page.getByLabel("PPTX file").fill("/decks/a.pptx");
    expect(await page.getByLabel("Output folder").inputValue()).toBe("/container/Projects");
    await expectClean(page, log);
    await context.close();
  });

  for (const locale of ["zh-CN", "ja-JP", "en-US"]) {
    it(`screenshot (${locale})`, async () => {
      const { context, double, page, log } = await startPage({ locale });
      await page.addInitScript(() =>
        localStorage.setItem("tavrel.recent", JSON.stringify([{ path: "/home/u/Projects/Quarterly review.tavpro", name: "Quarterly review", at: 1 }])),
      );
      await page.goto(double.url);
      await page.locator(".start").waitFor();
      expect(await unlabelledControls(page)).toEqual([]);
      await page.screenshot({ path: artifactPath(`start-${locale}.png`), fullPage: true });
      await expectClean(page, log);
      await context.close();
    });
  }
});

describe("start screen on the real shell", () => {
  it("a mistyped deck path or a folder in PPTX file: the banner says the cause in the UI's language, the core's English words under Details", async () => {
    const dir = tempDir();
    const decks = join(dir, "decks");
    mkdirSync(decks);
    const missing = join(decks, "Q3 reveiw.pptx");
    const cases = [
      { locale: "ja-JP", dict: jaJP as Record<string, string>, deck: missing, key: "error.project.deck_missing", cause: "No such file or directory" },
      { locale: "zh-CN", dict: zhCN as Record<string, string>, deck: decks, key: "error.project.deck_folder", cause: "not a regular file" },
      { locale: "en-US", dict: enUS as Record<string, string>, deck: missing, key: "error.project.deck_missing", cause: "No such file or directory" },
    ];
    const app = await startApp();
    try {
      for (const c of cases) {
        const context = await newContext(browser, { locale: c.locale });
        const p = await context.newPage();
        const log = watchPage(p);
        await p.goto(app.url);
        await p.getByLabel(c.dict["project.pptxPath"]).fill(c.deck);
        await p.getByRole("button", { name: c.dict["project.create"] }).click();
        const alert = p.locator(".banner.error");
        await alert.getByText(c.dict[c.key], { exact: true }).waitFor();
        expect(await alert.locator(".tech-details pre").textContent()).toBe(
          `E101 ${c.key}\nPPTX import failed: E701 io error at ${c.deck}: ${c.cause}`,
        );
        expect(await alert.locator(".tech-details").evaluate((el) => (el as HTMLDetailsElement).open)).toBe(false);
        expect(await p.getByLabel(c.dict["project.pptxPath"]).inputValue()).toBe(c.deck);
        await p.screenshot({ path: artifactPath(`start-deck-unreadable-${c.locale}.png`) });
        await expectClean(p, log);
        await context.close();
      }
      expect(readdirSync(dir).sort()).toEqual(["decks"]);
      expect(readdirSync(decks)).toEqual([]);
    } finally {
      await app.stop();
    }
  });


  it("the output folder starts in the home folder; Browse sends the deck field's kind, label and value; the headless null answer keeps the value; Enter in the project field opens it", async () => {
    const app = await startApp();
    const context = await newContext(browser, { locale: "en-US" });
    const p = await context.newPage();
    const log = watchPage(p);
    const frames = recordFrames(p);
    try {
      await p.goto(app.url);
      // Without a documents folder the output goes to the person's home, never to the
      // application's data folder; once a deck is typed, to the deck's folder.
      const output = p.getByLabel("Output folder");
      await expect.poll(() => output.inputValue()).toBe(app.home);
      const field = p.getByLabel("PPTX file");
      const browse = p.locator(".path-field", { has: field }).getByRole("button", { name: "Browse…" });
      await browse.click();
      await expect.poll(() => browse.isEnabled()).toBe(true);
      await field.fill("/tmp/Deck.pptx");
      expect(await output.inputValue()).toBe("/tmp");
      await browse.click();
      await expect.poll(() => frames.commands.filter((c) => c.cmd === "ui_pick_path").length).toBe(2);
      await expect.poll(() => browse.isEnabled()).toBe(true);
      expect(frames.commands.filter((c) => c.cmd === "ui_pick_path").map((c) => c.args)).toEqual([
        { kind: "pptx", title: "PPTX file" },
        { kind: "pptx", title: "PPTX file", start: "/tmp/Deck.pptx" },
      ]);
      expect(await field.inputValue()).toBe("/tmp/Deck.pptx");

      // Enter in the project field opens the project as the button does: here one that is not
      // there, so the banner says so in words.
      const project = p.getByLabel("Project file (.tavpro)");
      await project.fill("/tmp/nowhere-at-all.tavpro");
      await project.press("Enter");
      await expect.poll(() => frames.commands.filter((c) => c.cmd === "project_open").map((c) => c.args)).toEqual([
        { project_path: "/tmp/nowhere-at-all.tavpro" },
      ]);
      const alert = p.getByRole("alert");
      await alert.getByText("Project not found", { exact: true }).waitFor();
      expect(await alert.locator(".banner-head").textContent()).not.toMatch(/E\d{3}/);
      await expectClean(p, log);
    } finally {
      await context.close();
      await app.stop();
    }
  });
});
