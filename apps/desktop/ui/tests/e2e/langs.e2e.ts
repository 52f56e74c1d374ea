// The narration-language bar on the double: adding, the translation pack, the refused switch,
// removing, the plan dialog's variants and the job dialog through a job's states.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp, type App } from "./support/app";
import { axeViolations, describeViolations } from "./support/axe";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { DocumentDouble } from "./support/document";
import { tempDir, voicedModels } from "./support/fixtures";
import { readyDouble, type Double } from "./support/double";
import { withoutJaVoice } from "./support/packs";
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

async function start() {
  const context = await newContext(browser, { locale: "en-US", permissions: ["clipboard-read", "clipboard-write"] });
  const double = await readyDouble(context);
  const doc = new DocumentDouble();
  const page = await context.newPage();
  const log = watchPage(page);
  await doc.open(page, double);
  return { context, double, doc, page, log };
}

const select = (page: Page) => page.getByLabel("Narration language");
const sent = (double: Double, cmd: string) => double.requests.filter((r) => r.cmd === cmd);
const focusedDialog = (page: Page) =>
  page.evaluate(() => document.activeElement?.closest("[role=dialog]")?.getAttribute("aria-labelledby") ?? null);
// Whether the element lies whole inside the window and is what a click at its middle reaches.
const reachable = (l: Locator) =>
  l.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const inside = r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return inside && hit !== null && el.contains(hit);
  });
const focusedLabel = (page: Page) =>
  page.evaluate(() => document.activeElement?.closest("label")?.textContent ?? document.activeElement?.getAttribute("aria-label") ?? null);

describe("language bar", () => {
  it("adds Japanese without translation, copies its pack, refuses a switch with a source draft and removes it", async () => {
    const { context, double, page, log } = await start();
    const options = () => select(page).locator("option").allTextContents();
    expect(await options()).toEqual(["English (primary)", "Add Chinese…", "Add Japanese…"]);

    await select(page).selectOption("add:ja");
    const dialog = page.getByRole("dialog", { name: "Add Japanese" });
    await dialog.getByText("about 10–50 s").waitFor();
    await expect.poll(() => focusedDialog(page)).not.toBeNull();
    // The character count in the webview's default number format (digit grouping).
    expect(await dialog.getByText(/^3 slides, [\d,]+ characters$/).textContent()).toMatch(/^3 slides, \d{1,3}(,\d{3})+ characters$/);
    await page.screenshot({ path: artifactPath("langs-plan-dialog-en-US.png") });
    await dialog.getByRole("button", { name: "Add without translating" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(sent(double, "ir_add_language")[0].args).toEqual({ project_id: "p1", lang: "ja" });
    await expect.poll(() => select(page).inputValue()).toBe("ja");
    await expect.poll(() => focusedLabel(page)).toContain("Narration language");
    expect(await options()).toEqual(["Japanese (3 untranslated)", "English (primary)", "Add Chinese…"]);
    await page.locator(".badge", { hasText: "Untranslated" }).first().waitFor();
    expect(await page.locator(".badge", { hasText: "Untranslated" }).count()).toBe(3);

    await page.getByRole("button", { name: "Copy translation pack" }).click();
    await page.locator(".toast").getByText("Translation pack copied (3 slides)", { exact: false }).waitFor();
    const pack = await page.evaluate(() => navigator.clipboard.readText());
    const lines = pack.split("\n");
    expect(lines[0]).toBe('# Tavrel translation pack — project "2026 Business Review" → Japanese (ja)');
    expect(lines).toContain("- slide 2: quarterly_revenue_profit_chart, chart_1");
    expect(pack.endsWith("Thank you for listening.\n```\n")).toBe(true);

    await page.getByRole("tab", { name: "Source" }).click();
    const editor = page.getByRole("textbox", { name: "story.md", exact: true });
    await editor.locator(".cm-line").nth(5).click();
    await page.keyboard.type("x");
    await select(page).selectOption("en");
    await page.getByRole("alert").getByText("The source view has unsaved changes", { exact: false }).waitFor();
    expect(sent(double, "ir_set_language").length).toBe(0);
    expect(await select(page).inputValue()).toBe("ja");
    await page.getByRole("button", { name: "Revert" }).click();
    await page.getByRole("alert").getByRole("button", { name: "Close" }).click();

    const remove = page.getByRole("button", { name: "Remove this language" });
    await remove.click();
    await page.getByRole("button", { name: "Really remove Japanese?" }).click();
    await expect.poll(() => select(page).inputValue()).toBe("en");
    expect(sent(double, "ir_remove_language")[0].args).toEqual({ project_id: "p1", lang: "ja" });
    expect(await page.getByRole("button", { name: "Remove this language" }).count()).toBe(0);
    await expectClean(page, log);
    await context.close();
  });

  it("follows a translation job through its states in the job dialog and switches once it ended", async () => {
    const { context, double, doc, page, log } = await start();
    await select(page).selectOption("add:zh");
    const plan = page.getByRole("dialog", { name: "Add Chinese" });
    await plan.getByRole("button", { name: "Add and translate" }).click();
    await plan.waitFor({ state: "detached" });
    expect(sent(double, "ir_add_language")[0].args).toEqual({ project_id: "p1", lang: "zh", translate: true });
    expect(await select(page).inputValue()).toBe("en");

    const chip = page.locator(".job-chip");
    await chip.getByText("Chinese (queued)").waitFor();
    expect(await chip.getAttribute("title")).toBe("Translating into Chinese");
    await chip.click();
    const dialog = page.getByRole("dialog", { name: "Translating into Chinese" });
    await dialog.getByText("Waiting for other translations to finish").waitFor();
    await expect.poll(() => focusedDialog(page)).not.toBeNull();

    const zh = doc.variants.get("zh")!;
    zh.job = { state: "loading", done: 0, total: 3, failed: [] };
    double.emit("translation:progress", doc.event("zh"));
    await dialog.getByText("Loading the language model…").waitFor();
    expect(await dialog.locator("progress").getAttribute("value")).toBe("0");

    zh.job = { state: "running", done: 1, total: 3, eta_s: 61, failed: [2] };
    double.emit("translation:progress", doc.event("zh"));
    await dialog.getByText("1/3 slides · about 1 min left").waitFor();
    expect(await dialog.locator("progress").getAttribute("value")).toBe("33");
    await dialog.getByText("This slide could not be translated: 2").waitFor();
    await dialog.getByText("Chinese can be edited and previewed once the translation is done.").waitFor();
    await dialog.getByRole("button", { name: "OK" }).click();
    await chip.getByText("Chinese 1/3 · about 1 min").waitFor();
    await page.screenshot({ path: artifactPath("langs-job-chip-en-US.png") });
    await chip.click();

    // An older list with the end of the job: the toast shows, the newer list stays.
    const stale = doc.event("zh");
    zh.job = null;
    double.emit("translation:progress", doc.event("zh"));
    double.emit("translation:progress", { ...stale, languages_rev: 1, finished: { translated: 2, failed: [2], cancelled: false } });
    await page.locator(".toast").getByText("Chinese: 2 slides translated; slide 2 failed").waitFor();
    const done = page.getByRole("dialog", { name: "Chinese is translated" });
    await done.waitFor();
    expect(await chip.count()).toBe(0);
    await done.getByRole("button", { name: "Switch to Chinese" }).click();
    await expect.poll(() => select(page).inputValue()).toBe("zh");
    expect(sent(double, "ir_set_language")[0].args).toEqual({ project_id: "p1", lang: "zh" });
    await expectClean(page, log);
    await context.close();
  });

  it("cancels a job from its dialog", async () => {
    const { context, double, page, log } = await start();
    await select(page).selectOption("add:ja");
    await page.getByRole("dialog", { name: "Add Japanese" }).getByRole("button", { name: "Add and translate" }).click();
    await page.locator(".job-chip").click();
    await page.getByRole("dialog", { name: "Translating into Japanese" }).getByRole("button", { name: "Stop translating" }).click();
    await page.locator(".job-chip").waitFor({ state: "detached" });
    expect(sent(double, "ir_cancel_translation")[0].args).toEqual({ project_id: "p1", lang: "ja" });
    expect(await select(page).locator("option").allTextContents()).toContain("Japanese (3 untranslated)");
    await expectClean(page, log);
    await context.close();
  });

  it("a plan without a model offers only adding; a failed plan closes the dialog and shows the error", async () => {
    const { context, double, doc, page, log } = await start();
    doc.plan = { ...doc.plan, available: false, reason: "model not found: download the gemma4 pack (looked in /m)" };
    await select(page).selectOption("add:ja");
    const dialog = page.getByRole("dialog", { name: "Add Japanese" });
    await dialog.getByText("Local translation is not available right now").waitFor();
    await dialog.getByText("Details").click();
    await dialog.getByText("model not found: download the gemma4 pack (looked in /m)").waitFor();
    expect(await dialog.getByRole("button").allTextContents()).toEqual(["Cancel", "Add"]);
    expect(await dialog.getByRole("button", { name: "Add", exact: true }).getAttribute("class")).toContain("primary");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => focusedLabel(page)).toContain("Narration language");

    doc.planFails = true;
    await select(page).selectOption("add:zh");
    await page.getByRole("alert").locator(".tech-details pre", { hasText: /^E701 / }).waitFor({ state: "attached" });
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(sent(double, "ir_add_language").length).toBe(0);
    await expectClean(page, log);
    await context.close();
  });

  it("both editors are reached with Tab and named by their file names", async () => {
    const { context, page, log } = await start();
    await page.getByRole("tab", { name: "Source" }).click();
    await page.getByRole("textbox", { name: "story.md", exact: true }).waitFor();
    await page.getByRole("button", { name: "Check" }).focus();
    const reached: string[] = [];
    for (let i = 0; i < 6 && reached.length < 2; i++) {
      await page.keyboard.press("Tab");
      const name = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "");
      if (name.endsWith(".md") || name.endsWith(".yaml")) reached.push(name);
    }
    expect(reached).toEqual(["story.md", "storyboard.yaml"]);
    await expectClean(page, log);
    await context.close();
  });
});

// The real shell's demo project ("2026 Business Review", three slides).
describe("languages on the real shell", () => {
  async function demo(app: App) {
    const context = await newContext(browser, { locale: "en-US", permissions: ["clipboard-read", "clipboard-write"] });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.getByRole("button", { name: "Explore the demo project" }).click();
    await page.locator(".demo-name").waitFor();
    await expect.poll(() => select(page).isDisabled()).toBe(false);
    return { context, page, log, frames, sent: (cmd: string) => frames.commands.filter((c) => c.cmd === cmd) };
  }

  it("with a second language the top bar keeps one row at 1280 px in every UI language; the language's actions sit below it", async () => {
    const app = await startApp();
    const context = await newContext(browser, { locale: "en-US", viewport: { width: 1280, height: 760 } });
    const page = await context.newPage();
    const log = watchPage(page);
    try {
      await page.goto(app.url);
      await page.getByRole("button", { name: "Explore the demo project" }).click();
      await page.locator(".demo-name").waitFor();
      await expect.poll(() => select(page).isDisabled()).toBe(false);
      await select(page).selectOption("add:ja");
      const dialog = page.getByRole("dialog", { name: "Add Japanese" });
      await dialog.getByRole("button", { name: /^(Add|Add without translating)$/ }).click();
      await dialog.waitFor({ state: "detached" });
      await expect.poll(() => select(page).inputValue()).toBe("ja");
      await page.locator(".lang-actions").getByRole("button", { name: "Remove this language" }).waitFor();
      const settings = { "en-US": "Settings", "ja-JP": "設定", "zh-CN": "设置" } as const;
      for (const locale of ["en-US", "ja-JP", "zh-CN"] as const) {
        await page.locator(".lang-select select").selectOption(locale);
        await expect.poll(() => page.locator(".topbar > button").first().textContent()).toBe(settings[locale]);
        // Every control of the top bar on one row, inside the window (the skip links show only
        // while one has the focus).
        const boxes = await page.locator(".topbar > :not(.skip-links)").evaluateAll((els) =>
          els.filter((e) => (e as HTMLElement).offsetWidth > 0 && (e as HTMLElement).offsetHeight > 0).map((e) => {
            const r = e.getBoundingClientRect();
            return { top: r.top, bottom: r.bottom, right: r.right, name: e.className || e.tagName };
          }),
        );
        const rowTop = Math.max(...boxes.map((b) => b.top));
        const rowBottom = Math.min(...boxes.map((b) => b.bottom));
        expect(rowTop, `${locale} ${JSON.stringify(boxes)}`).toBeLessThan(rowBottom);
        expect(Math.max(...boxes.map((b) => b.right))).toBeLessThanOrEqual(1280);
        expect(await page.locator(".topbar").evaluate((e) => e.getBoundingClientRect().height)).toBeLessThan(60);
        await page.screenshot({ path: artifactPath(`langs-topbar-1280-${locale}.png`) });
      }
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  });

  it("adds Japanese without translation (its dialog keeps Tab and gives the focus back), copies its pack, refuses a switch with a source draft, removes it", async () => {
    const app = await startApp();
    const { context, page, log, sent } = await demo(app);
    try {
      await select(page).selectOption("add:ja");
      const dialog = page.getByRole("dialog", { name: "Add Japanese" });
      await dialog.getByText(/^3 slides, /).waitFor();
      // Tab and Shift+Tab stay in the dialog; Escape gives the focus back to the select.
      for (let i = 0; i < 7; i++) {
        await page.keyboard.press(i % 4 === 3 ? "Shift+Tab" : "Tab");
        expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), `Tab ${i + 1}`).toBe(true);
      }
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      expect(await select(page).evaluate((el) => el === document.activeElement)).toBe(true);
      await select(page).selectOption("add:ja");
      await dialog.getByText(/^3 slides, /).waitFor();
      await dialog.getByRole("button", { name: /^(Add|Add without translating)$/ }).click();
      await dialog.waitFor({ state: "detached" });
      await expect.poll(() => select(page).inputValue()).toBe("ja");
      expect(sent("ir_add_language")[0].args).toEqual({ project_id: "demo", lang: "ja" });
      expect(await select(page).locator("option:checked").textContent()).toBe("Japanese (3 untranslated)");
      await page.locator(".badge", { hasText: "Untranslated" }).first().waitFor();

      await page.getByRole("button", { name: "Copy translation pack" }).click();
      await page.locator(".toast").getByText("Translation pack copied (3 slides)", { exact: false }).waitFor();
      const lines = (await page.evaluate(() => navigator.clipboard.readText())).split("\n");
      expect(lines[0]).toBe('# Tavrel translation pack — project "2026 Business Review" → Japanese (ja)');
      expect(lines.find((l) => l.startsWith("- slide 2: "))).toContain("quarterly_revenue_profit_chart, chart_1");

      await page.getByRole("tab", { name: "Source" }).click();
      const editor = page.getByRole("textbox", { name: "story.md", exact: true });
      await editor.locator(".cm-line").nth(6).click();
      await page.keyboard.type("x");
      await select(page).selectOption("en");
      await page.getByRole("alert").getByText("The source view has unsaved changes", { exact: false }).waitFor();
      expect(sent("ir_set_language").length).toBe(0);
      await page.getByRole("button", { name: "Revert" }).click();

      await page.getByRole("button", { name: "Remove this language" }).click();
      await page.getByRole("button", { name: "Really remove Japanese?" }).click();
      await expect.poll(() => select(page).inputValue()).toBe("en");
      expect(sent("ir_remove_language")[0].args).toEqual({ project_id: "demo", lang: "ja" });
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  });

  it("without the Japanese voice, the Add Japanese dialog fits 1366×768 and 1024×640 in every UI language: title and buttons in view and clickable, its body scrolled by keyboard", async () => {
    const dir = tempDir();
    const voiced = voicedModels(dir);
    // The Japanese voice was never installed and its files are nowhere to be had: its control
    // lists every file to place by hand, taller than the window.
    await withoutJaVoice(voiced);
    const app = await startApp(voiced);
    const rounds = [
      { locale: "en-US", texts: enUS, lang: enUS["langName.ja"] },
      { locale: "ja-JP", texts: jaJP, lang: jaJP["langName.ja"] },
      { locale: "zh-CN", texts: zhCN, lang: zhCN["langName.ja"] },
    ] as const;
    try {
      for (const { locale, texts, lang } of rounds) {
        const context = await newContext(browser, { locale, viewport: { width: 1366, height: 768 } });
        const page = await context.newPage();
        const log = watchPage(page);
        try {
          await page.goto(app.url);
          // Going on without the voice is asked once; the core keeps the answer for later pages.
          const goOn = page.getByRole("button", { name: texts["boot.continueOthers"] });
          const demo = page.getByRole("button", { name: texts["start.demo"] });
          await goOn.or(demo).first().waitFor({ timeout: 60000 });
          if (await goOn.count()) await goOn.click();
          await demo.click();
          await page.locator(".demo-name").waitFor();
          const languages = page.getByLabel(texts["langs.label"]);
          await expect.poll(() => languages.isDisabled()).toBe(false);
          for (const [width, height] of [[1366, 768], [1024, 640]] as const) {
            const at = `${locale} ${width}×${height}`;
            await page.setViewportSize({ width, height });
            await languages.selectOption("add:ja");
            const dialog = page.getByRole("dialog", { name: texts["translate.titleAdd"].replace("{lang}", lang) });
            await dialog.locator('.ja-voice-get .pack-get[data-pack="voicevox-ja"] .boot-file-name').last().waitFor();
            const add = dialog.getByRole("button", { name: new RegExp(`^(${texts["action.add"]}|${texts["action.addOnly"]})$`) });
            const cancel = dialog.getByRole("button", { name: texts["action.cancel"], exact: true });
            for (const [name, control] of [["title", dialog.locator("h2")], ["Add", add], ["Cancel", cancel]] as const) {
              expect(await reachable(control), `${at}: ${name}`).toBe(true);
            }
            // What does not fit scrolls between them, and the keyboard scrolls it: Tab, then End.
            const body = dialog.locator(".dialog-body");
            expect(await body.evaluate((el) => el.scrollHeight > el.clientHeight), at).toBe(true);
            await page.keyboard.press("Tab");
            expect(await body.evaluate((el) => el === document.activeElement), at).toBe(true);
            await page.keyboard.press("End");
            await expect.poll(() => body.evaluate((el) => el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 1), { message: at }).toBe(true);
            expect(await reachable(dialog.locator("h2")), `${at}: title once scrolled`).toBe(true);
            expect(describeViolations(await axeViolations(page)), at).toEqual([]);
            await page.screenshot({ path: artifactPath(`langs-add-ja-voice-missing-${width}x${height}-${locale}.png`) });
            // The mouse adds Japanese in the last round, and cancels before.
            if (locale === "zh-CN" && width === 1024) {
              await add.click();
              await dialog.waitFor({ state: "detached" });
              await expect.poll(() => languages.inputValue()).toBe("ja");
            } else {
              await cancel.click();
              await dialog.waitFor({ state: "detached" });
            }
          }
          await expectClean(page, log);
        } finally {
          await context.close();
        }
      }
    } finally {
      await app.stop();
    }
  }, 180000);

  it("adds and translates Chinese with the stand-in language-model server, following the real events", async () => {
    const server = process.env.TVRL_STANDIN_LLAMA_SERVER;
    if (!server) throw new Error("TVRL_STANDIN_LLAMA_SERVER is not set");
    const dir = tempDir();
    const model = join(dir, "model.gguf");
    writeFileSync(model, "stand-in model");
    const answer = (match: string, title: string, body: string) => ({ match, content: JSON.stringify({ title, body }) });
    writeFileSync(join(dir, "script.json"), JSON.stringify([
      answer("Welcome to the 2026 business review", "2026 年业务回顾", "欢迎参加 2026 年业务回顾。"),
      answer("The chart shows", "季度收入和利润", "图表 [focus: quarterly_revenue_profit_chart] 显示季度收入和毛利稳步增长。"),
      answer("To wrap up", "要点", "最后，[focus: three_key_takeaways] 我们回答三个问题。"),
    ]));
    // The model loads until the test has seen the job dialog say so.
    const loaded = join(dir, "loaded");
    const app = await startApp({
      env: {
        TVRL_LLAMA_SERVER: server, TVRL_LLM_MODEL: model, TVRL_STANDIN_SCRIPT: join(dir, "script.json"),
        TVRL_STANDIN_HEALTHY_FILE: loaded, TVRL_STANDIN_LOG: join(dir, "standin.log"),
      },
    });
    const { context, page, log, frames, sent } = await demo(app);
    try {
      await select(page).selectOption("add:zh");
      const plan = page.getByRole("dialog", { name: "Add Chinese" });
      await plan.getByRole("button", { name: "Add and translate" }).click();
      await plan.waitFor({ state: "detached" });
      expect(sent("ir_add_language")[0].args).toEqual({ project_id: "demo", lang: "zh", translate: true });
      const chip = page.locator(".job-chip");
      await chip.getByText("Chinese (loading the model…)").waitFor();
      await chip.click();
      const dialog = page.getByRole("dialog", { name: "Translating into Chinese" });
      await dialog.getByText("Loading the language model…").waitFor();
      writeFileSync(loaded, "");
      await page.getByRole("dialog", { name: "Chinese is translated" }).waitFor({ timeout: 60000 });
      await page.locator(".toast").getByText("Chinese: 3 slides translated").waitFor();
      const events = frames.events.filter((e) => e.event === "translation:progress").map((e) => e.payload as { languages: { lang: string; job: { state: string; done: number } | null }[]; finished?: unknown });
      const states = events.map((e) => e.languages.find((l) => l.lang === "zh")?.job?.state ?? "none");
      expect(states).toContain("loading");
      expect(states).toContain("running");
      expect(events.at(-1)?.finished).toMatchObject({ translated: 3, failed: [], cancelled: false });
      await page.getByRole("button", { name: "Switch to Chinese" }).click();
      await expect.poll(() => select(page).inputValue()).toBe("zh");
      await expect.poll(() => page.getByRole("textbox", { name: "Narration", exact: true }).inputValue()).toBe("欢迎参加 2026 年业务回顾。");
      await page.screenshot({ path: artifactPath("langs-real-translated-en-US.png") });
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  });
});
