// The narration editor in the browser: saves under fast typing, failed saves and "back".
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp, type App } from "./support/app";
import { coreDouble, narration, openDemo, openWorkspace } from "./support/cards";
import { artifactPath, expectClean, launch, newContext, watchPage } from "./support/browser";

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

describe("editor on the double", () => {
  it("200 characters typed without delay against 300 ms saves end saved and shown exactly", async () => {
    const { context, core, page, log } = await onDouble({ saveDelayMs: 300 });
    await openWorkspace(page, core);
    const field = page.getByRole("textbox", { name: "Narration", exact: true });
    await field.click();
    await field.press("End");
    const typed = Array.from({ length: 200 }, (_, i) => "abcdefghij klmnopqrst"[i % 21]).join("");
    // After each burst the autosave starts (a save arrives) and typing goes on while it runs.
    const saves = () => core.double.requests.filter((r) => r.cmd === "ir_update_story").length;
    for (let i = 0; i < typed.length; i += 40) {
      const before = saves();
      await field.pressSequentially(typed.slice(i, i + 40));
      await expect.poll(saves, { timeout: 30000 }).toBeGreaterThan(before);
    }
    const want = `Narration 1.${typed}`;
    await expect.poll(() => core.body(1), { timeout: 15000 }).toBe(want);
    await expect.poll(() => page.locator(".slide-item .badge.draft").count()).toBe(0);
    expect(await field.inputValue()).toBe(want);
    expect(core.saved.length).toBeGreaterThan(1);
    await expectClean(page, log);
    await context.close();
  });

  it("E402 on a save shows the error banner and keeps the draft", async () => {
    const { context, core, page, log } = await onDouble();
    await openWorkspace(page, core);
    core.refuseSaves({ code: "E402", message_key: "error.ir.slide_not_found", detail: "slide=1" });
    const field = page.getByRole("textbox", { name: "Narration", exact: true });
    await field.fill("Kept text.");
    await page.getByRole("alert").getByText("No section for this slide", { exact: true }).waitFor();
    expect(await page.getByRole("alert").locator(".tech-details pre").textContent()).toBe("E402 error.ir.slide_not_found\nslide=1");
    expect(await field.inputValue()).toBe("Kept text.");
    expect(await page.locator(".slide-item .badge.draft").count()).toBe(1);
    await expectClean(page, log);
    await context.close();
  });

  it("back saves a pending draft before the start screen; a failing save keeps the workspace and shows the error", async () => {
    const { context, core, page, log } = await onDouble();
    await openWorkspace(page, core);
    const field = page.getByRole("textbox", { name: "Narration", exact: true });
    await field.fill("Typed just now.");
    await page.getByRole("button", { name: "← Back" }).click();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    expect(core.body(1)).toBe("Typed just now.");

    await page.getByRole("button", { name: "Explore the demo project" }).click();
    core.refuseSaves({ code: "E401", message_key: "error.ir.story_invalid", detail: "line 6: bad" });
    await field.fill("Refused text.");
    await page.getByRole("button", { name: "← Back" }).click();
    await page.getByRole("alert").getByText("story.md failed validation; nothing was saved", { exact: true }).waitFor();
    expect(await page.getByRole("list", { name: "Slides" }).isVisible()).toBe(true);
    expect(await field.inputValue()).toBe("Refused text.");
    await expectClean(page, log);
    await context.close();
  });
});

describe("editor on the real shell's demo", () => {
  let app: App;
  beforeAll(async () => {
    app = await startApp();
  });
  afterAll(async () => {
    await app?.stop();
  });

  it("the directive menu opens under the caret, moves, applies and closes with the keyboard alone", async () => {
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    await openDemo(page, app.url);
    await page.getByRole("list", { name: "Slides" }).getByRole("button").nth(1).click();
    const field = narration(page);
    await field.focus();
    await field.press("Control+End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("[pa");
    const menu = page.getByRole("listbox", { name: "Available directives" });
    await menu.waitFor();
    // The combobox round the field says the menu is open.
    const box = page.getByRole("combobox", { name: "Narration", exact: true });
    expect(await box.getAttribute("aria-expanded")).toBe("true");
    const f = (await field.boundingBox())!;
    const m = (await menu.boundingBox())!;
    const lineHeight = await field.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
    expect(m.x).toBeGreaterThanOrEqual(f.x);
    expect(m.x + m.width).toBeLessThanOrEqual(f.x + f.width + 0.5);
    expect(m.x - f.x).toBeLessThan(80); // the caret is near the start of its line
    expect(m.y).toBeGreaterThan(f.y + lineHeight);
    expect(m.y).toBeLessThan(f.y + f.height);
    await page.screenshot({ path: artifactPath("cards-directive-menu-en-US.png") });
    const active = () => page.evaluate(() => document.getElementById(document.activeElement!.getAttribute("aria-activedescendant")!)?.textContent ?? "");
    expect(await active()).toMatch(/^\[pause: 0.4s\]/);
    await page.keyboard.press("Enter");
    // The value's selection is set once the applied text has rendered.
    await expect.poll(() => field.evaluate((el: HTMLTextAreaElement) => el.value.slice(el.selectionStart, el.selectionEnd))).toBe("0.4");
    expect(await field.inputValue()).toMatch(/\n\[pause: 0\.4s\]$/);

    await page.keyboard.press("End");
    await page.keyboard.type(" [");
    await menu.waitFor();
    const first = await active();
    await page.keyboard.press("ArrowUp");
    expect(await active()).toMatch(/^\[lang: /);
    await page.keyboard.press("ArrowDown");
    expect(await active()).toBe(first);
    await page.keyboard.type("focus: qua");
    expect(await active()).toMatch(/^\[focus: quarterly_revenue_profit_chart\]/);
    expect(await page.locator(".hover-box").count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(await box.getAttribute("aria-expanded")).toBe("false");
    await page.keyboard.type("a");
    expect(await box.getAttribute("aria-expanded")).toBe("false");
    expect(await page.locator(".hover-box").count()).toBe(0);
    await expectClean(page, log);
    await context.close();
  });

  it("two pages: the one on the old hash gets the conflict; reload shows the other's text, overwrite saves its own", async () => {
    const contextA = await newContext(browser, { locale: "en-US" });
    const contextB = await newContext(browser, { locale: "en-US" });
    const a = await contextA.newPage();
    const b = await contextB.newPage();
    const logA = watchPage(a);
    const logB = watchPage(b);
    await openDemo(a, app.url);
    await openDemo(b, app.url);
    const base = await narration(a).inputValue();

    await narration(a).fill(`${base} From A.`);
    await expect.poll(() => a.locator(".slide-item .badge.draft").count(), { timeout: 5000 }).toBe(0);
    await narration(b).fill(`${base} From B.`);
    await b.getByRole("alert").getByText("Edit conflict").waitFor({ timeout: 5000 });
    expect(await narration(b).inputValue()).toBe(`${base} From B.`);
    await b.screenshot({ path: artifactPath("cards-conflict-en-US.png") });
    await b.getByRole("button", { name: "Reload" }).click();
    await expect.poll(() => narration(b).inputValue()).toBe(`${base} From A.`);

    await narration(a).fill(`${base} From A again.`);
    await expect.poll(() => a.locator(".slide-item .badge.draft").count(), { timeout: 5000 }).toBe(0);
    await narration(b).fill(`${base} From B again.`);
    await b.getByRole("alert").getByText("Edit conflict").waitFor({ timeout: 5000 });
    await b.getByRole("button", { name: "Overwrite" }).click();
    await expect.poll(() => b.locator(".slide-item .badge.draft").count(), { timeout: 5000 }).toBe(0);
    expect(await b.getByText("Edit conflict").count()).toBe(0);

    const c = await contextA.newPage();
    await openDemo(c, app.url);
    expect(await narration(c).inputValue()).toBe(`${base} From B again.`);
    await expectClean(a, logA);
    await expectClean(b, logB);
    await contextA.close();
    await contextB.close();
  });
});
