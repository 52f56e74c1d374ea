// The narration editor in the browser: saves under fast typing, failed saves and "back".
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { coreDouble, openWorkspace } from "./support/cards";
import { expectClean, launch, newContext, watchPage } from "./support/browser";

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
    // Pauses now and then let the 600 ms autosave start while typing goes on.
    for (let i = 0; i < typed.length; i += 40) {
      await field.pressSequentially(typed.slice(i, i + 40));
      await page.waitForTimeout(650);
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
    await page.getByRole("alert").getByText(/^E402 · /).waitFor();
    expect(await page.locator("pre.detail").textContent()).toBe("slide=1");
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
    await page.getByRole("alert").getByText(/^E401 · /).waitFor();
    expect(await page.getByRole("list", { name: "Slides" }).isVisible()).toBe(true);
    expect(await field.inputValue()).toBe("Refused text.");
    await expectClean(page, log);
    await context.close();
  });
});
