// The cards view in the browser: slide list, card controls, the voice section's failures
// and keyboard use.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp, type App } from "./support/app";
import { coreDouble, narration, openDemo, openWorkspace } from "./support/cards";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { Rejection } from "./support/double";
import { outsideViewport } from "./support/layout";
import { toneWav } from "./support/wav";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

async function onDouble(options: Parameters<typeof coreDouble>[1] = {}) {
  const context = await newContext(browser, { locale: "en-US" });
  const core = await coreDouble(context, options);
  const page = await context.newPage();
  const log = watchPage(page);
  return { context, core, page, log };
}

describe("cards on the double", () => {
  it("a failed audition toasts its message; the slide list is a labelled list of buttons with the selected one marked", async () => {
    const { context, core, page, log } = await onDouble({ projectId: "p1" });
    core.double.on("voice_audition", () => {
      throw new Rejection({ code: "E403", message_key: "error.models.missing", detail: "kokoro" });
    });
    await openWorkspace(page, core, false);
    const list = page.getByRole("list", { name: "Slides" });
    const items = list.getByRole("button");
    expect(await items.count()).toBe(3);
    expect(await items.nth(0).getAttribute("aria-current")).toBe("true");
    await items.nth(1).click();
    expect(await items.nth(1).getAttribute("aria-current")).toBe("true");
    expect(await items.nth(0).getAttribute("aria-current")).toBeNull();
    await page.getByLabel("Voice for this slide").waitFor();
    for (const name of ["Voice for this slide", "Camera motion", "Transition"]) {
      expect(await page.getByLabel(name, { exact: true }).count(), name).toBe(1);
    }
    await page.screenshot({ path: artifactPath("cards-voice-en-US.png"), fullPage: true });
    await page.getByRole("button", { name: "Listen" }).click();
    await page.getByRole("status").getByText("A local model or runtime is missing").waitFor();
    expect(core.double.requests.find((r) => r.cmd === "voice_audition")?.args).toEqual({
      project_id: "p1", lang: "en", voice_id: "kokoro:af_heart", slide: 2,
    });
    await expectClean(page, log);
    await context.close();
  });
});

describe("voice section on the double", () => {
  it("follow-deck first; a slide's choice sends voice_set and marks it; the audition plays; apply to all takes two steps", async () => {
    const { context, core, page, log } = await onDouble({ projectId: "p1" });
    core.double.on("voice_set", () => true);
    core.double.on("voice_set_all", () => true);
    // A voice change deletes the audio of the slides it names.
    core.double.on("project_audio_state", (a) => (a.slides as number[] | undefined) ?? []);
    core.double.on("voice_audition", (a) => ({ audio_url: toneWav(400), voice: a.voice_id, sample_text: "Sample." }));
    await openWorkspace(page, core, false);
    await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(1).click();
    const select = page.getByLabel("Voice for this slide");
    await select.waitFor();
    expect(await select.locator("option").allTextContents()).toEqual(["Same as the deck (Heart)", "Heart", "Adam"]);
    await select.selectOption("kokoro:am_adam");
    await page.getByText("Voice changed — click Regenerate to hear the new voice").waitFor();
    expect(core.double.requests.find((r) => r.cmd === "voice_set")?.args).toEqual({
      project_id: "p1", lang: "en", voice_id: "kokoro:am_adam", slide: 2,
    });
    expect(await select.inputValue()).toBe("kokoro:am_adam");
    expect(await page.getByRole("button", { name: "▶ Regenerate" }).count()).toBe(1);

    await page.getByRole("button", { name: "Listen" }).click();
    const audio = page.locator("audio.audition");
    await audio.waitFor();
    expect(await audio.getAttribute("controls")).not.toBeNull();
    // Autoplay started it (no audio sink is needed to see that).
    await expect.poll(() => audio.evaluate((el: HTMLAudioElement) => !el.paused || el.ended), { timeout: 10000 }).toBe(true);
    expect(core.double.requests.find((r) => r.cmd === "voice_audition")?.args).toMatchObject({ voice_id: "kokoro:am_adam", slide: 2 });

    await page.getByRole("button", { name: "Use this voice on every slide" }).click();
    await page.getByText("Replace the voice of every slide with this one?").waitFor();
    expect(core.double.requests.some((r) => r.cmd === "voice_set_all")).toBe(false);
    await page.locator("section.voice").getByRole("button", { name: "Apply", exact: true }).click();
    await page.getByRole("status").getByText("Voice applied to every slide").waitFor();
    expect(core.double.requests.find((r) => r.cmd === "voice_set_all")?.args).toEqual({ project_id: "p1", lang: "en", voice_id: "kokoro:am_adam" });
    expect(await select.inputValue()).toBe("");
    expect(await select.locator("option").first().textContent()).toBe("Same as the deck (Adam)");
    await expectClean(page, log);
    await context.close();
  });
});

describe("cards on the real shell's demo", () => {
  let app: App;
  beforeAll(async () => {
    app = await startApp();
  });
  afterAll(async () => {
    await app?.stop();
  });

  it("lists the three slides; slide 2 numbers its boxes; a chip shows where its element is and inserts at the caret", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await openDemo(page, app.url);
    const items = page.getByRole("list", { name: "Slides" }).getByRole("button");
    expect(await items.count()).toBe(3);
    expect(await page.locator(".slide-item .slide-title").allTextContents()).toEqual([
      "2026 Business Review", "Quarterly Revenue and Profit", "Key Takeaways",
    ]);
    // Each thumbnail is a small copy made off the main thread from the slide image.
    const thumbs = page.locator(".slide-item img.slide-thumb");
    await expect.poll(() => thumbs.count()).toBe(3);
    for (const img of await thumbs.all()) {
      await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth)).toBe(192);
      expect(await img.getAttribute("src")).toMatch(/^data:image\/jpeg;base64,/);
    }

    await items.nth(1).click();
    await page.getByRole("heading", { name: "Quarterly Revenue and Profit" }).waitFor();
    expect(await page.locator(".action-nums .action-num").allTextContents()).toEqual(["1"]);
    // The chip reads the chart by its kind and number; a click writes its alias.
    const chip = page.getByRole("button", { name: "Chart 1", exact: true });
    await chip.hover();
    expect(await page.locator(".hover-label").textContent()).toBe("Chart 1 · center · ~50% of the slide");
    expect(await page.locator(".hover-box").count()).toBe(1);

    const field = narration(page);
    await field.click();
    await field.press("Control+Home");
    const before = await field.inputValue();
    await chip.click();
    expect(await field.inputValue()).toBe(`[focus: quarterly_revenue_profit_chart] ${before}`);
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe("TEXTAREA");
    await page.locator(".slide-item .badge.draft").waitFor();
    await expect.poll(() => page.locator(".slide-item .badge.draft").count(), { timeout: 5000 }).toBe(0);
    const save = frames.commands.find((c) => c.cmd === "ir_update_story");
    expect(save?.args).toMatchObject({ project_id: "demo", slide: 2, text: `[focus: quarterly_revenue_profit_chart] ${before}` });
    await expectClean(page, log);
    await context.close();
  });

  it("a body the binder refuses lists its problems first with the banner, in words, the codes and the core's text behind Details; a correction clears both; undo; motion and transition", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    await openDemo(page, app.url);
    const field = narration(page);
    const original = await field.inputValue();
    await field.fill(`${original} [bogus: x]`);
    const alert = page.getByRole("alert");
    await alert.getByText("story.md failed validation; nothing was saved", { exact: true }).waitFor({ timeout: 5000 });
    const problems = page.locator(".slide-card .problems .problem");
    await problems.first().waitFor();
    // What a person reads holds no code, key or Chinese wording of the core; Details does.
    const read = async (where: typeof alert) =>
      (await where.evaluate((el) => {
        const copy = el.cloneNode(true) as HTMLElement;
        copy.querySelectorAll("details").forEach((d) => d.remove());
        return copy.textContent ?? "";
      }));
    for (const where of [alert, page.locator(".slide-card .problems")]) {
      const text = await read(where);
      expect(text).not.toMatch(/\b(E\d{3}|STORY\d{3})\b|error\.|\p{Script=Han}/u);
    }
    const details = problems.first().locator("details.tech-details");
    expect(await details.evaluate((d: HTMLDetailsElement) => d.open)).toBe(false);
    await details.locator("summary").click();
    expect(await details.locator("pre").textContent()).toMatch(/^STORY003\n.*\p{Script=Han}/u);
    await alert.locator(":scope > details.tech-details > summary").click();
    expect(await alert.locator(":scope > details.tech-details pre").textContent()).toMatch(/^E401 error\.ir\.story_invalid/);
    await page.screenshot({ path: artifactPath("cards-reasons-en-US.png"), fullPage: true });
    await page.locator(".lang-select select").selectOption("ja-JP");
    await alert.getByText("story.md の検証に失敗したため、何も保存されていません", { exact: true }).waitFor();
    expect(await read(page.locator(".slide-card .problems"))).toMatch(/[\p{Script=Hiragana}\p{Script=Katakana}]/u);
    expect(await read(page.locator(".slide-card .problems"))).not.toContain("未知指令");
    await page.screenshot({ path: artifactPath("cards-reasons-ja-JP.png"), fullPage: true });
    await page.locator(".lang-select select").selectOption("en-US");
    expect(await field.inputValue()).toBe(`${original} [bogus: x]`);

    await field.fill(`${original} Second.`);
    await expect.poll(() => page.getByRole("alert").count(), { timeout: 5000 }).toBe(0);
    await expect.poll(() => page.locator(".slide-card .problems .problem").count()).toBe(0);
    await field.fill(`${original} Third.`);
    await expect.poll(() => page.locator(".slide-item .badge.draft").count(), { timeout: 5000 }).toBe(0);
    const undo = page.getByRole("button", { name: "Undo" });
    await undo.click();
    await expect.poll(() => field.inputValue()).toBe(`${original} Second.`);
    await expect.poll(() => page.locator(".slide-item .badge.draft").count(), { timeout: 5000 }).toBe(0);
    await undo.click();
    await expect.poll(() => field.inputValue()).toBe(original);
    await expect.poll(() => undo.isDisabled()).toBe(true);

    await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(1).click();
    await page.getByLabel("Camera motion").selectOption("pan_and_zoom");
    await expect.poll(() => page.getByLabel("Camera motion").inputValue()).toBe("pan_and_zoom");
    await expect.poll(() => page.locator(".slide-item").nth(1).locator(".badge").allTextContents()).toContain("Pan & zoom");
    await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(2).click();
    await page.getByLabel("Transition", { exact: true }).selectOption("push");
    await expect.poll(() => page.getByLabel("Transition", { exact: true }).inputValue()).toBe("push");
    expect(await page.getByLabel("Direction").inputValue()).toBe("left");
    await expectClean(page, log);
    await context.close();
  });

  it("a transition removed with its text is said so until its Undo brings it back", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    await openDemo(page, app.url);
    await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(2).click();
    const field = narration(page);
    const transition = page.getByLabel("Transition", { exact: true });
    await transition.selectOption("push");
    await expect.poll(() => field.inputValue()).toMatch(/\[transition: push/);
    const withTransition = await field.inputValue();
    await field.fill("A plain sentence.");
    const report = page.getByRole("region", { name: "story.md saved" });
    await report.waitFor({ timeout: 5000 });
    expect(await report.locator("li").allTextContents()).toEqual([
      "Slide 3's transition was removed with its text — choose it again under Transition, or click Undo",
    ]);
    await page.getByRole("button", { name: "Undo" }).click();
    await expect.poll(() => field.inputValue()).toBe(withTransition);
    await report.waitFor({ state: "detached", timeout: 5000 });
    expect(await transition.inputValue()).toBe("push");
    await expectClean(page, log);
    await context.close();
  });

  it("at 1024×640 and 683×384 the start screen and the editor reflow inside the window in English and Japanese; banners close and stay compact", async () => {
    const sizes = [{ width: 1024, height: 640 }, { width: 683, height: 384 }];
    for (const locale of ["en-US", "ja-JP"] as const) {
      for (const viewport of sizes) {
        const tag = `${locale}-${viewport.width}x${viewport.height}`;
        const context = await newContext(browser, { locale, viewport });
        const page = await context.newPage();
        const log = watchPage(page);
        await page.goto(app.url);
        await page.locator(".start").waitFor();
        expect(await outsideViewport(page), `start ${tag}`).toEqual([]);
        await page.screenshot({ path: artifactPath(`layout-start-${tag}.png`), fullPage: true });

        await page.locator(".start > button.link").click();
        await page.locator(".slide-list").waitFor();
        await page.locator(".slide-card").waitFor();
        expect(await outsideViewport(page), `editor ${tag}`).toEqual([]);
        // The card starts on the first screen, under the top bar and the slide list.
        expect((await page.locator(".slide-card").boundingBox())!.y, `card ${tag}`).toBeLessThan(viewport.height * 0.75);

        // A refused save opens the error banner and the save report: both close, and the strip
        // of banners keeps to about a third of the window.
        const field = page.locator(".narration textarea");
        await field.fill(`${await field.inputValue()} [bogus: x]`);
        const alert = page.getByRole("alert");
        await alert.waitFor({ timeout: 5000 });
        expect(await outsideViewport(page), `banner ${tag}`).toEqual([]);
        expect((await page.locator(".banners").boundingBox())!.height, `banners ${tag}`).toBeLessThanOrEqual(viewport.height * 0.42);
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: artifactPath(`layout-editor-${tag}.png`) });
        while (await page.locator(".banners .banner").count()) {
          await page.locator(".banners .banner").first().locator(".banner-head button").last().click();
        }
        await expectClean(page, log);
        await context.close();
      }
    }
  });

  it("a narration save that drops a hand-edited camera plan says so in the story report", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await openDemo(page, app.url);
    await page.getByRole("tab", { name: "Source" }).click();
    const yaml = page.getByRole("textbox", { name: "storyboard.yaml", exact: true });
    await yaml.waitFor();
    // Slide 2's plan is the first with a scale; a changed scale makes it a plan override.
    const line = yaml.locator(".cm-line", { hasText: "scale: 1.12" }).first();
    for (let i = 0; i < 20 && !(await line.count()); i++) await yaml.evaluate((el) => el.parentElement!.scrollBy(0, 150));
    await line.scrollIntoViewIfNeeded();
    await line.click();
    for (let i = 0; i < 4; i++) await page.keyboard.press("End");
    await page.keyboard.type("5");
    await page.getByRole("button", { name: "Save storyboard.yaml" }).click();
    const saved = page.getByRole("region", { name: "storyboard.yaml saved" });
    await saved.waitFor();
    await saved.getByRole("button", { name: "Close" }).click();

    await page.getByRole("tab", { name: "Cards" }).click();
    await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(1).click();
    const field = narration(page);
    await field.click();
    await field.press("End");
    await page.keyboard.type(" Thanks.");
    const report = page.getByRole("region", { name: "story.md saved" });
    await report.waitFor({ timeout: 5000 });
    expect(await report.locator("li").allTextContents()).toEqual([
      "Slide 2's narration changed, so the hand-edited YAML camera plan was dropped",
    ]);
    expect(frames.commands.filter((c) => c.cmd === "ir_update_story").map((c) => (c.args as { slide: number }).slide)).toEqual([2]);
    await expectClean(page, log);
    await context.close();
  });
});
