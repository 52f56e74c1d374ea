// The cards view in the browser: slide list, card controls, the voice section's failures
// and keyboard use.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { coreDouble, openWorkspace } from "./support/cards";
import { artifactPath, expectClean, launch, newContext, watchPage } from "./support/browser";
import { Rejection } from "./support/double";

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
