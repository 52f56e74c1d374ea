// The frame on the double: the demo workspace and a generation run followed through its events.
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { createFromStart, deck, GENERATION_TIMEOUT_MS, generationComplete, importEnv, OFFICE_FONTS, tabTo, tempDir, voicedModels, watchTexts } from "./support/fixtures";
import { readyDouble } from "./support/double";
import { unlabelledControls } from "./support/labels";

// The texts of elements without what waits behind their Details disclosures.
const shownText = (els: Element[]) =>
  els.map((el) => {
    const copy = el.cloneNode(true) as HTMLElement;
    copy.querySelectorAll(".tech-details").forEach((d) => d.remove());
    return (copy.textContent ?? "").trim();
  });

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const view = { project_id: "p1", project_path: "/w/Deck.tavpro", name: "Deck", state: "created", subtitles: true, template_default: "data_focus_v1" };
const progress = (slide: number | null, stage: string, over: Record<string, unknown> = {}) => ({
  project_id: "p1", slide, total: 3, stage, voicing: true, message_key: null, detail: null, ...over,
});

describe("frame", () => {
  it("the demo shows its name with the badge and the view tabs", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const double = await readyDouble(context);
    const page = await context.newPage();
    const log = watchPage(page);
    await page.goto(double.url);
    await page.getByRole("button", { name: "Explore the demo project" }).click();
    await page.getByText("Demo project", { exact: true }).waitFor();
    expect(await page.locator(".demo-name").textContent()).toContain("Demo deck");
    const tabs = page.getByRole("tablist").getByRole("tab");
    expect(await tabs.allTextContents()).toEqual(["Cards", "Source"]);
    expect(await tabs.first().getAttribute("aria-selected")).toBe("true");
    expect(await tabs.nth(1).getAttribute("aria-selected")).toBe("false");
    expect(await unlabelledControls(page)).toEqual([]);
    await tabs.nth(1).click();
    expect(await tabs.nth(1).getAttribute("aria-selected")).toBe("true");
    await page.getByRole("button", { name: "← Back" }).click();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    await expectClean(page, log);
    await context.close();
  });

  it("the demo chosen while Back is still loading the start screen stays on screen", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const double = await readyDouble(context);
    double.on("project_open", () => ({ ...view, state: "timeline_ready" }));
    double.on("project_close", () => null);
    const page = await context.newPage();
    const log = watchPage(page);
    const pending = unanswered(page);
    await page.goto(double.url);
    await page.getByLabel("Project file (.tavpro)").fill(view.project_path);
    await page.getByRole("button", { name: "Open project" }).click();
    await page.locator(".project-bar").waitFor();
    // The demo's snapshot, which Back loads after the close, is held until the demo is chosen.
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const answer = double.requests.length;
    double.on("ir_get", async (args) => {
      await held;
      return { project_id: args.project_id, project_name: "Demo deck", story_md: "", storyboard_yaml: "", diagnostics: [], notices: [], active_lang: "en", languages: [], languages_rev: 1, slides: [] };
    });
    await page.getByRole("button", { name: "← Back" }).click();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    await expect.poll(() => double.requests.slice(answer).some((r) => r.cmd === "ir_get" && r.args.project_id === "demo")).toBe(true);
    await page.getByRole("button", { name: "Explore the demo project" }).click();
    release();
    await page.locator(".demo-name").getByText("Demo project").waitFor();
    // Back's own end comes after the click, once every command is answered; the demo stays.
    await expect.poll(() => pending.size).toBe(0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await page.getByRole("heading", { name: "Start with Tavrel" }).count()).toBe(0);
    expect(await page.locator(".demo-name").count()).toBe(1);
    expect(await page.locator(".demo-name").textContent()).toContain("Demo deck");
    await expectClean(page, log);
    await context.close();
  });

  it("a created project runs import and generation, and the banner follows the events", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const double = await readyDouble(context);
    let finish: () => void = () => {};
    const generating = new Promise<void>((r) => (finish = r));
    double.on("project_create", () => view);
    double.on("project_import", () => ({ pages: 3, warnings: [] }));
    double.on("project_open", (a) => (a.project_path === view.project_path ? { ...view, state: "timeline_ready" } : null));
    double.on("project_generate", async () => {
      await generating;
      return { slides: 3, warnings: [{ slide: 2, message_key: "error.tts.voice", detail: "no voice for ja" }] };
    });
    const page = await context.newPage();
    const log = watchPage(page);
    await page.goto(double.url);
    await page.getByLabel("PPTX file").fill("/w/Deck.pptx");
    await page.getByRole("button", { name: "Create project" }).click();
    await page.getByText("Generating", { exact: true }).waitFor();
    await expect.poll(() => double.requests.some((r) => r.cmd === "project_generate")).toBe(true);
    double.emit("project:progress", progress(1, "ready"));
    double.emit("project:progress", progress(2, "voicing"));
    await page.getByText("Synthesizing voice · 1/3 slides · Slide 2").waitFor();
    expect(await page.locator(".project-line").textContent()).toBe("Deck · Synthesizing voice 1/3");
    await page.screenshot({ path: artifactPath("workspace-generation-en-US.png"), fullPage: true });
    finish();
    await page.getByText("Generation complete").waitFor();
    expect(await page.locator(".generation .warnings li").evaluateAll(shownText)).toContain("Slide 2 No voice is available");
    expect(await page.locator(".generation .warnings .tech-details pre").allTextContents()).toContain("error.tts.voice\nno voice for ja");
    // After the run the held view is the core's, with the phase the run moved it to.
    await expect.poll(() => page.locator(".project-line").textContent()).toBe("Deck · Ready");
    expect(double.requests.filter((r) => r.cmd === "project_open").map((r) => r.args)).toEqual([{ project_path: view.project_path }]);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!)[0].path).toBe("/w/Deck.tavpro");
    await expectClean(page, log);
    await context.close();
  });
});

// The answers the page received, by command name, in order.
function recordAnswers(page: Page): Map<string, unknown[]> {
  const answers = new Map<string, unknown[]>();
  const sent = new Map<number, string>();
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.cmd === "string" && typeof m.id === "number") sent.set(m.id, m.cmd);
      } catch {
        /* not ours */
      }
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        const cmd = typeof m.id === "number" ? sent.get(m.id) : undefined;
        if (cmd && "ok" in m) answers.set(cmd, [...(answers.get(cmd) ?? []), m.ok]);
      } catch {
        /* not ours */
      }
    });
  });
  return answers;
}

// The ids of the commands the page sent and has no answer for yet.
function unanswered(page: Page): Set<number> {
  const pending = new Set<number>();
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.cmd === "string" && typeof m.id === "number") pending.add(m.id);
      } catch {
        /* not ours */
      }
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.id === "number") pending.delete(m.id);
      } catch {
        /* not ours */
      }
    });
  });
  return pending;
}

// Presses Tab until the focused element matches `selector`, at most `limit` times.
async function tabToMatch(page: Page, selector: string, limit = 40): Promise<void> {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    if (await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector)) return;
  }
  throw new Error(`Tab never reached ${selector}`);
}

// The real shell: a project created from a generated deck, followed through the real events.
describe("frame on the real shell", () => {
  it("keyboard only: creates a project, follows its generation to the end, then recent, reload, open, back and the demo", async () => {
    const dir = tempDir();
    const pptx = deck(dir, "Review");
    const app = await startApp({ ...voicedModels(dir), env: importEnv(OFFICE_FONTS) });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    try {
      await page.goto(app.url);
      await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
      await tabTo(page, "PPTX file");
      await page.keyboard.type(pptx);
      await tabTo(page, "Output folder");
      await page.keyboard.press("Control+A");
      await page.keyboard.type(join(dir, "projects"));
      await tabTo(page, "radio");
      const checkedBefore = await page.locator("input[name=template]:checked").getAttribute("value");
      await page.keyboard.press("ArrowDown");
      const checked = await page.locator("input[name=template]:checked").getAttribute("value");
      expect(checked).not.toBe(checkedBefore);
      await tabTo(page, "Create project");
      const stages = await watchTexts(page, ".generation .stage");
      const lines = await watchTexts(page, ".project-line");
      await page.keyboard.press("Enter");
      await page.locator(".project-bar").waitFor();
      await generationComplete(page, () => frames.events.filter((e) => e.event === "project:progress").length);

      const seen = await stages();
      expect(seen[0]).toMatch(/^Reading PPTX/);
      for (const n of [1, 2, 3]) expect(seen.some((s) => s.includes(`Slide ${n}`))).toBe(true);
      expect(seen.some((s) => /^Synthesizing voice · \d\/3 slides · Slide \d$/.test(s))).toBe(true);
      expect(seen[seen.length - 1]).toBe("Ready · 3/3 slides");
      expect((await lines()).some((l) => /^Review · (Writing narration|Synthesizing voice) \d\/3$/.test(l))).toBe(true);
      // While the deck is read its slides are not known: the step without a count.
      expect(await lines()).toContain("Review · Reading PPTX");
      expect((await lines()).filter((l) => l.includes("0/0"))).toEqual([]);
      await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Ready");
      expect(await page.locator(".generation .warnings").count()).toBe(0);
      const progress = frames.events.filter((e) => e.event === "project:progress").map((e) => e.payload as { slide: number | null; stage: string; voicing: boolean });
      for (const n of [1, 2, 3]) {
        expect(progress.some((p) => p.slide === n && p.stage === "voicing")).toBe(true);
        expect(progress.some((p) => p.slide === n && p.stage === "ready" && p.voicing)).toBe(true);
      }
      expect(frames.commands.find((c) => c.cmd === "project_create")?.args).toMatchObject({ pptx_path: pptx, template: checked });
      await page.screenshot({ path: artifactPath("workspace-generation-real-en-US.png"), fullPage: true });
      expect(await unlabelledControls(page)).toEqual([]);

      // The held view follows the template select and the subtitles checkbox, by keyboard.
      const template = page.locator(".project-bar select");
      const values = await template.locator("option").evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value));
      const at = values.indexOf(await template.inputValue());
      const other = values[at === values.length - 1 ? at - 1 : at + 1];
      await tabToMatch(page, ".project-bar select");
      await page.keyboard.press(at === values.length - 1 ? "ArrowUp" : "ArrowDown");
      await expect.poll(() => frames.commands.filter((c) => c.cmd === "project_set_template").length).toBe(1);
      expect(frames.commands.find((c) => c.cmd === "project_set_template")?.args).toMatchObject({ template: other });
      await expect.poll(() => template.inputValue()).toBe(other);
      const subtitles = page.getByLabel("Subtitles");
      const was = await subtitles.isChecked();
      await tabToMatch(page, ".project-bar input[type=checkbox]");
      await page.keyboard.press("Space");
      await expect.poll(() => subtitles.isChecked()).toBe(!was);
      expect(frames.commands.find((c) => c.cmd === "project_set_subtitles")?.args).toMatchObject({ enabled: !was });

      const recent = JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!);
      expect(recent[0].name).toBe("Review");
      const projectPath = recent[0].path as string;
      // The application's own address: the start screen (a reload would come back to the project).
      await page.goto(app.url);
      await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
      // A failed open's banner goes once the next open succeeds.
      await page.getByLabel("Project file (.tavpro)").fill(join(dir, "missing.tavpro"));
      await page.getByRole("button", { name: "Open project" }).click();
      await page.locator(".banner.error strong").getByText("Project not found", { exact: true }).waitFor();
      await tabToMatch(page, ".recent button");
      await page.keyboard.press("Enter");
      await page.locator(".project-bar").waitFor();
      await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Ready");
      expect(frames.commands.filter((c) => c.cmd === "project_open").at(-1)?.args).toEqual({ project_path: projectPath });
      expect(await page.locator(".banner.error").count()).toBe(0);
      await expect.poll(() => template.inputValue()).toBe(other);
      await tabToMatch(page, ".project-bar > button:first-child");
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
      expect(frames.commands.some((c) => c.cmd === "project_close")).toBe(true);

      await tabToMatch(page, ".start > button.link");
      await page.keyboard.press("Enter");
      await page.locator(".demo-name").getByText("Demo project").waitFor();
      expect(await page.locator(".demo-name").textContent()).toContain("2026 Business Review");
      expect(await page.getByRole("tablist").getByRole("tab").allTextContents()).toEqual(["Cards", "Source"]);
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);

  it("the Chinese deck without a CJK font lists the missing font; unloadable speech models give per-slide warnings", async () => {
    const dir = tempDir();
    const pptx = deck(dir, "Review", true);
    const fonts = join(dir, "fonts");
    mkdirSync(fonts);
    copyFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", join(fonts, "DejaVuSans.ttf"));
    // A machine without CJK fonts: its fontconfig lists only that folder, to which the pack adds nothing.
    const conf = join(dir, "fonts.conf");
    writeFileSync(conf, `<?xml version="1.0"?>\n<fontconfig><dir>${fonts}</dir><cachedir>${join(dir, "fc-cache")}</cachedir></fontconfig>\n`);
    // Plain ready packs: the kokoro pack's files are not models, so no slide can be voiced.
    const app = await startApp({ env: { ...importEnv(fonts), FONTCONFIG_FILE: conf } });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    const answers = recordAnswers(page);
    try {
      await createFromStart(page, app.url, pptx, join(dir, "projects"));

      const imported = answers.get("project_import")?.[0] as { warnings: { code: string; slide: number | null; message: string }[] };
      const cjk = imported.warnings.filter((w) => w.code === "E103");
      expect(cjk.length).toBeGreaterThan(0);
      // The CJK audit's, and the glyph audit's for CJK characters that audit does not count (〇).
      for (const w of cjk) expect(w.message).toMatch(/CJK|glyphs for Han text/);
      const items = await page.locator(".generation .warnings li").evaluateAll(shownText);
      const details = await page.locator(".generation .warnings li .tech-details pre").allTextContents();
      // Every one of them, each with its slide; the audit's own text behind Details.
      const missing = items.filter((i) => i.includes("had no CJK font"));
      expect(missing).toEqual(
        cjk.map((w) => `${w.slide === null ? "" : `Slide ${w.slide}`} The PPTX-to-image step had no CJK font, so text in the slide images may be blank; install or bundle Noto CJK.`.trim()),
      );
      for (const w of cjk) expect(details.some((d) => d.endsWith(`\n${w.message}`))).toBe(true);

      const ready = frames.events
        .filter((e) => e.event === "project:progress")
        .map((e) => e.payload as { slide: number | null; stage: string; voicing: boolean; message_key: string | null; detail: string | null })
        .filter((p) => p.stage === "ready");
      expect(ready.map((p) => p.slide)).toEqual([1, 2, 3]);
      for (const p of ready) {
        expect(p).toMatchObject({ voicing: false, message_key: "error.tts.failed" });
        expect(items).toContain(`Slide ${p.slide} Speech synthesis failed`);
        expect(details).toContain(`error.tts.failed\n${p.detail}`);
      }
      expect(answers.get("project_generate")?.[0]).toMatchObject({ slides: 3, voiced: 0 });
      // The voice catalogue is refused too (no speech models), which is no error of the run.
      expect(frames.commands.some((c) => c.cmd === "voice_catalog")).toBe(true);
      expect(await page.locator(".banner.error").count()).toBe(0);
      expect(await page.locator(".generation .stage").textContent()).toBe("Ready · 3/3 slides");
      await expect.poll(() => page.locator(".project-line").textContent()).toBe("Review · Ready");
      await page.screenshot({ path: artifactPath("workspace-generation-warnings-real-en-US.png"), fullPage: true });
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);

  it("a Hebrew and an Arabic slide with one Latin font: each slide shows its script's font warning beside its synthesis warning", async () => {
    const dir = tempDir();
    const pptx = deck(dir, "Review", "rtl");
    const fonts = join(dir, "fonts");
    mkdirSync(fonts);
    copyFileSync(join(OFFICE_FONTS, "Carlito-Regular.ttf"), join(fonts, "Carlito-Regular.ttf"));
    // A machine whose only font is Carlito: no glyphs for Hebrew or Arabic.
    const conf = join(dir, "fonts.conf");
    writeFileSync(conf, `<?xml version="1.0"?>\n<fontconfig><dir>${fonts}</dir><cachedir>${join(dir, "fc-cache")}</cachedir></fontconfig>\n`);
    const app = await startApp({ env: { ...importEnv(fonts), FONTCONFIG_FILE: conf } });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    const answers = recordAnswers(page);
    try {
      await createFromStart(page, app.url, pptx, join(dir, "projects"));

      const imported = answers.get("project_import")?.[0] as { warnings: { code: string; slide: number | null; message: string }[] };
      const glyphs = imported.warnings.filter((w) => w.code === "E103");
      expect(glyphs.map((w) => [w.slide, w.message.replace(/ \(.*/, "")])).toEqual([
        [2, "no installed font has glyphs for Hebrew text"],
        [3, "no installed font has glyphs for Arabic text"],
      ]);
      const ready = frames.events
        .filter((e) => e.event === "project:progress")
        .map((e) => e.payload as { slide: number | null; stage: string; message_key: string | null; detail: string | null })
        .filter((p) => p.stage === "ready");
      expect(ready.map((p) => p.slide)).toEqual([1, 2, 3]);

      const items = await page.locator(".generation .warnings li").evaluateAll(shownText);
      const details = await page.locator(".generation .warnings li .tech-details pre").allTextContents();
      const fontText = (script: string) =>
        `No installed font has glyphs for ${script} text, so it shows as empty boxes in the slide images; install a font that covers it, such as Noto Sans ${script}.`;
      expect(items).toEqual([
        `Slide 2 ${fontText("Hebrew")}`,
        `Slide 3 ${fontText("Arabic")}`,
        ...ready.map((p) => `Slide ${p.slide} Speech synthesis failed`),
      ]);
      expect(details.map((d) => d.split("\n").slice(1).join("\n"))).toEqual([glyphs[0].message, glyphs[1].message, ...ready.map((p) => p.detail)]);
      expect(await page.locator(".generation .stage").textContent()).toBe("Ready · 3/3 slides");
      await page.screenshot({ path: artifactPath("workspace-font-warnings-real-en-US.png"), fullPage: true });
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, GENERATION_TIMEOUT_MS);
});
