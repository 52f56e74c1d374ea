// The frame on the double: the demo workspace and a generation run followed through its events.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { artifactPath, expectClean, launch, newContext, watchPage } from "./support/browser";
import { readyDouble } from "./support/double";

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
    await page.getByText("Demo project").waitFor();
    expect(await page.locator(".demo-name").textContent()).toContain("Demo deck");
    const tabs = page.getByRole("tablist").getByRole("tab");
    expect(await tabs.allTextContents()).toEqual(["Cards", "Source"]);
    expect(await tabs.first().getAttribute("aria-selected")).toBe("true");
    await tabs.nth(1).click();
    expect(await tabs.nth(1).getAttribute("aria-selected")).toBe("true");
    await page.getByRole("button", { name: "← Back" }).click();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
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
    await page.getByText("Synthesizing voice · 1/3 pages · Slide 2").waitFor();
    expect(await page.locator(".project-line").textContent()).toBe("Deck · Synthesizing voice 1/3");
    await page.screenshot({ path: artifactPath("workspace-generation-en-US.png"), fullPage: true });
    finish();
    await page.getByText("Generation complete").waitFor();
    expect(await page.locator(".generation .warnings").textContent()).toContain("Slide 2 No voice is available · no voice for ja");
    expect(await page.locator(".project-line").textContent()).toBe("Deck · created");
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("tavrel.recent")))!)[0].path).toBe("/w/Deck.tavpro");
    await expectClean(page, log);
    await context.close();
  });
});
