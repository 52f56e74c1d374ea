// The export flow on the double: existence check and overwrite dialog, progress, cancel,
// failure, the result banner with its actions and credits, and when the button is enabled.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath, expectClean, useBrowser } from "./support/browser";
import { doublePage, Rejection, type Double } from "./support/double";
import { scrollEverything, shownUnder } from "./support/layout";
import { watchTexts } from "./support/fixtures";
import { openProject, snapshot } from "./support/project";
import { enUS } from "../../src/i18n/messages/en-US";

const browser = useBrowser();
const start = () => doublePage(browser(), { permissions: ["clipboard-read", "clipboard-write"] });

const RESULT = {
  output: "/w/Decks/Talk.mp4", frames: 180, captured: 180, reused: 0, workers: 2,
  credits: ["VOICEVOX:ずんだもん", "VOICEVOX:四国めたん"],
};

// An export_render that waits for the test to answer it (a Rejection refuses it).
function heldExport(double: Double) {
  let answer: (result: unknown) => void = () => {};
  double.on("export_render", () => new Promise((resolve, reject) => {
    answer = (v) => (v instanceof Rejection ? reject(v) : resolve(v));
  }));
  return (result: unknown) => answer(result);
}

const progress = (stage: string, done: number, total: number, project_id = "p1") => ({ project_id, stage, done, total });
const sent = (double: Double, cmd: string) => double.requests.filter((r) => r.cmd === cmd);
const exportButton = (page: Page) => page.locator(".project-bar .export-button");

describe("export flow", () => {
  it("an existing default file opens the overwrite dialog; Save as with a cancelled dialog exports nothing", async () => {
    const { context, double, page, log } = await start();
    double.on("ui_file_exists", () => true);
    double.on("ui_pick_path", () => null);
    await openProject(page, double);
    await page.getByRole("button", { name: "Export MP4" }).click();
    const dialog = page.getByRole("dialog", { name: "A file with this name exists" });
    await dialog.waitFor();
    expect(sent(double, "ui_file_exists")[0].args).toEqual({ path: "/w/Decks/Talk.mp4" });
    expect(await dialog.textContent()).toContain("/w/Decks/Talk.mp4 already exists.");
    const focused = async () => page.evaluate(() => document.activeElement?.textContent ?? "");
    // The safe choice has the focus (given once the dialog has rendered): Enter closes the
    // dialog and replaces nothing.
    await expect.poll(focused).toBe("Cancel");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    expect(sent(double, "export_render")).toEqual([]);
    await page.getByRole("button", { name: "Export MP4" }).click();
    await dialog.waitFor();
    await expect.poll(focused).toBe("Cancel");
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("Save as…");
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("Overwrite");
    await dialog.getByRole("button", { name: "Save as…" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(sent(double, "ui_pick_path")[0].args).toEqual({ kind: "mp4", title: "Save the video as", start: "/w/Decks/Talk.mp4" });
    expect(sent(double, "export_render")).toEqual([]);

    await page.getByRole("button", { name: "Export MP4" }).click();
    await dialog.waitFor();
    await page.mouse.click(4, 4);
    await dialog.waitFor({ state: "detached" });
    expect(sent(double, "export_render")).toEqual([]);
    await expectClean(page, log);
    await context.close();
  });

  it("Overwrite exports to the shown path; progress moves the banner; Cancel sends export_cancel and E505 only toasts", async () => {
    const { context, double, page, log } = await start();
    double.on("ui_file_exists", () => true);
    double.on("export_cancel", () => true);
    const answer = heldExport(double);
    await openProject(page, double);
    await page.getByRole("button", { name: "Export MP4" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Overwrite" }).click();
    await expect.poll(() => sent(double, "export_render").length).toBe(1);
    expect(sent(double, "export_render")[0].args).toEqual({ project_id: "p1", output_path: "/w/Decks/Talk.mp4" });
    expect(await page.getByRole("dialog").count()).toBe(0);

    const banner = page.getByRole("region", { name: "Exporting video" });
    await banner.waitFor();
    expect(await banner.locator(".stage").textContent()).toBe("Voicing slides");
    double.emit("export:progress", progress("synthesizing", 1, 3));
    await expect.poll(() => banner.locator(".stage").textContent()).toBe("Voicing slides · 1/3 slides");
    double.emit("export:progress", progress("rendering", 45, 180));
    await expect.poll(() => banner.locator(".stage").textContent()).toBe("Rendering frames · 45/180 frames");
    expect(await banner.locator("progress").getAttribute("value")).toBe("25");
    double.emit("export:progress", progress("rendering", 170, 180, "p2"));
    await page.waitForTimeout(200);
    expect(await banner.locator(".stage").textContent()).toBe("Rendering frames · 45/180 frames");
    await page.screenshot({ path: artifactPath("export-progress-en-US.png") });

    const cancel = exportButton(page);
    expect(await cancel.textContent()).toContain("Cancel");
    expect(await cancel.locator(".spinner").count()).toBe(1);
    expect(await cancel.isDisabled()).toBe(false);
    await cancel.click();
    await expect.poll(() => sent(double, "export_cancel").length).toBe(1);
    expect(sent(double, "export_cancel")[0].args).toEqual({ project_id: "p1" });
    answer(new Rejection({ code: "E505", message_key: "error.export.cancelled", detail: "" }));
    await page.getByRole("status").getByText("Export stopped").waitFor();
    await banner.waitFor({ state: "detached" });
    expect(await page.locator(".banner.error").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Export MP4" }).isEnabled()).toBe(true);
    await expectClean(page, log);
    await context.close();
  });

  it("the Export/Cancel button keeps its place as the banner appears; the bar follows the whole export through a step change; a cancel after the video was written says so", async () => {
    const { context, double, page, log } = await start();
    double.on("ui_file_exists", () => false);
    double.on("export_cancel", () => {
      // Past its last cancel check: the core refuses, and says why.
      double.emit("export:cancel_refused", { project_id: "p1", reason: "written" });
      return false;
    });
    const answer = heldExport(double);
    await openProject(page, double);
    const button = exportButton(page);
    const before = (await button.boundingBox())!;
    await button.click();
    const banner = page.getByRole("region", { name: "Exporting video" });
    await banner.waitFor();
    await expect.poll(() => button.textContent()).toContain("Cancel");
    const after = (await button.boundingBox())!;
    expect({ top: after.y, right: after.x + after.width }).toEqual({ top: before.y, right: before.x + before.width });

    const bar = () => banner.locator("progress").getAttribute("value");
    const step = (name: string, done: number, overall: number, remaining_ms: number) => ({
      ...progress("rendering", done, 1000), step: name, elapsed_ms: 20000, remaining_ms, overall,
    });
    const read: number[] = [];
    for (const [event, want] of [
      [step("capturing", 900, 0.6, 40000), "Capturing frames · 900/1000 frames · 0:20 elapsed · about 0:40 left"],
      [step("encoding", 10, 0.61, 39000), "Encoding · 10/1000 frames · 0:20 elapsed · about 0:39 left"],
      [step("encoding", 500, 0.8, 10000), "Encoding · 500/1000 frames · 0:20 elapsed · about 0:10 left"],
    ] as const) {
      double.emit("export:progress", event);
      await expect.poll(() => banner.locator(".stage").textContent()).toBe(want);
      read.push(Number(await bar()));
    }
    expect(read).toEqual([60, 61, 80]);
    expect(await banner.locator(".export-overall").textContent()).toBe("80%");
    expect(await button.boundingBox()).toEqual(after);
    await page.screenshot({ path: artifactPath("export-overall-en-US.png") });

    await button.click();
    await banner.getByRole("status").getByText("The video was already written when Cancel arrived, so it was kept.").waitFor();
    answer(RESULT);
    await page.locator(".toast").getByText("The video was already written when Cancel arrived, so it was kept.").waitFor();
    await page.getByRole("region", { name: "Export finished" }).waitFor();
    expect(await page.getByRole("button", { name: "Export MP4" }).boundingBox()).toEqual(before);
    await expectClean(page, log);
    await context.close();
  });

  it("at 1366×768 and 1024×640 neither export banner covers the focused card's narration field or its last line, at the top or scrolled as far as it goes", async () => {
    const field = ".slide-card .narration textarea";
    const last = ".slide-card .card-right > :last-child";
    const banners = ".banner";
    for (const viewport of [{ width: 1366, height: 768 }, { width: 1024, height: 640 }]) {
      const { context, double, page, log } = await doublePage(browser(), { viewport });
      double.on("ui_file_exists", () => false);
      double.on("ui_open_path", () => null);
      const answer = heldExport(double);
      await openProject(page, double);
      expect(await page.locator(last).textContent()).toBe("No problems");
      await exportButton(page).click();
      const progressBanner = page.getByRole("region", { name: "Exporting video" });
      await progressBanner.waitFor();
      double.emit("export:progress", progress("rendering", 45, 180));
      await expect.poll(() => progressBanner.locator(".stage").textContent()).toContain("45/180");
      for (const stage of ["progress", "result"]) {
        if (stage === "result") {
          answer(RESULT);
          await page.getByRole("region", { name: "Export finished" }).waitFor();
        }
        const tag = `${stage} ${viewport.width}x${viewport.height}`;
        // At the top, typing: the part of the field that shows is not under a banner.
        await scrollEverything(page, "start");
        await page.locator(field).evaluate((el: HTMLElement) => el.blur());
        await page.locator(field).focus();
        const typing = await shownUnder(page, field, banners);
        expect(typing.shown.height, `${tag}: the focused field shows`).toBeGreaterThan(40);
        expect(typing.under, `${tag}: field at the top`).toEqual([]);
        // Scrolled as far as it goes: nothing over the field, and the last line shows whole.
        await scrollEverything(page, "end");
        expect((await shownUnder(page, field, banners)).under, `${tag}: the field at the end`).toEqual([]);
        const end = await shownUnder(page, last, banners);
        expect(end.under, `${tag}: the last line at the end`).toEqual([]);
        expect(end.shown, `${tag}: the last line shows whole at the end`).toEqual(end.box);
        await page.screenshot({ path: artifactPath(`export-room-${tag.replace(" ", "-")}.png`) });
      }
      await expectClean(page, log);
      await context.close();
    }
  });

  it.each([
    {
      name: "an E501 answer",
      error: { code: "E501", message_key: "error.render.failed", detail: "Chromium failed: crashed" },
      said: "Rendering or encoding failed",
    },
    {
      name: "a full output disk",
      error: {
        code: "E503", message_key: "error.export.output_disk_full", params: { folder: "/work/videos" },
        detail: "I/O on /work/videos/.q3.mp4.tmp-Ab12Cd: ffmpeg failed: Could not write header for output file #0 (incorrect codec parameters ?): No space left on device",
      },
      said: "The disk that holds /work/videos, where the video is saved, is full. Free up space on it, then export again",
    },
  ])("$name shows the error banner and a toast with the banner's own words", async ({ error, said }) => {
    const { context, double, page, log } = await start();
    double.on("ui_file_exists", () => false);
    double.on("export_render", () => {
      throw new Rejection(error);
    });
    await openProject(page, double);
    await page.getByRole("button", { name: "Export MP4" }).click();
    await page.getByRole("status").getByText(said, { exact: true }).waitFor();
    const alert = page.getByRole("alert");
    expect(await alert.locator("strong").textContent()).toBe(said);
    expect(await alert.locator("pre.detail").textContent()).toBe(`${error.code} ${error.message_key}\n${error.detail}`);
    expect(await page.getByRole("region", { name: "Exporting video" }).count()).toBe(0);
    await expectClean(page, log);
    await context.close();
  });

  it("a browser that gave out: the reason's first line, the browser log behind Details newest first, Retry to the same file", async () => {
    const { context, double, page, log } = await start();
    double.on("ui_file_exists", () => false);
    const noise = Array.from({ length: 20 }, (_, i) => `[${i}:1:ERROR:bus.cc(407)] Failed to connect to the bus: dbus noise ${i}`);
    let attempts = 0;
    double.on("export_render", () => {
      attempts += 1;
      if (attempts === 1) {
        throw new Rejection({
          code: "E501", message_key: "error.render.failed",
          detail: `Chromium failed: DevToolsActivePort timeout\nChrome log:\n${noise.join("\n")}`,
        });
      }
      return RESULT;
    });
    await openProject(page, double);
    await page.getByRole("button", { name: "Export MP4" }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.locator("pre.detail").textContent()).toBe("E501 error.render.failed\nChromium failed: DevToolsActivePort timeout");
    expect(await alert.locator("pre.browser-log").isVisible()).toBe(false);
    await page.screenshot({ path: artifactPath("export-failed-en-US.png") });
    await alert.getByText("Details").click();
    expect((await alert.locator("pre.browser-log").textContent())?.split("\n")[0]).toBe(noise[19]);

    await alert.getByRole("button", { name: "Retry export" }).click();
    await page.getByRole("region", { name: "Export finished" }).waitFor();
    expect(sent(double, "export_render").map((r) => r.args)).toEqual([
      { project_id: "p1", output_path: "/w/Decks/Talk.mp4" },
      { project_id: "p1", output_path: "/w/Decks/Talk.mp4" },
    ]);
    expect(await page.getByRole("alert").count()).toBe(0);
    await expectClean(page, log);
    await context.close();
  });

  it("a success shows the result banner: play, reveal, copied credits, and close", async () => {
    const { context, double, page, log } = await start();
    double.on("ui_file_exists", () => false);
    double.on("ui_open_path", () => null);
    const answer = heldExport(double);
    await openProject(page, double);
    await page.getByRole("button", { name: "Export MP4" }).click();
    await expect.poll(() => sent(double, "export_render").length).toBe(1);
    double.emit("export:progress", progress("done", 3, 3));
    answer(RESULT);
    const banner = page.getByRole("region", { name: "Export finished" });
    await banner.waitFor();
    expect(await banner.getByText("Saved Talk.mp4").count()).toBe(1);
    expect(await banner.locator(".export-folder").textContent()).toBe("in /w/Decks");
    expect(await banner.locator(".credit-line span").textContent()).toContain("VOICEVOX:ずんだもん / VOICEVOX:四国めたん");
    await expect.poll(() => sent(double, "voice_catalog").length).toBeGreaterThan(1);

    await banner.getByRole("button", { name: "Play" }).click();
    await banner.getByRole("button", { name: "Show in folder" }).click();
    await expect.poll(() => sent(double, "ui_open_path").map((r) => r.args)).toEqual([
      { path: "/w/Decks/Talk.mp4", reveal: false },
      { path: "/w/Decks/Talk.mp4", reveal: true },
    ]);
    await banner.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("status").getByText("Copied").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("VOICEVOX:ずんだもん\nVOICEVOX:四国めたん");
    double.emit("export:progress", progress("rendering", 1, 9, "p2"));
    await page.waitForTimeout(200);
    expect(await banner.isVisible()).toBe(true);
    await page.screenshot({ path: artifactPath("export-result-en-US.png") });

    await banner.getByRole("button", { name: "Close" }).click();
    await banner.waitFor({ state: "detached" });
    await expectClean(page, log);
    await context.close();
  });

  it("an import refused because another window exports the video shows the refusal alone, and the export runs on", async () => {
    const { context, double, page, log } = await start();
    // Another window's export runs; the project's deck is still to be imported.
    double.on("project_work", () => ({
      project_id: "p1", generation: null,
      export: { run: 7, running: true, output: "/w/Decks/Talk.mp4", progress: null, cancel: null, result: null, error: null },
    }));
    let refuse: () => void = () => {};
    const refused = new Promise<void>((resolve) => (refuse = resolve));
    double.on("project_import", async () => {
      await refused;
      throw new Rejection({ code: "E702", message_key: "error.project.export_running", detail: "p1" });
    });
    await openProject(page, double, { view: { state: "created" }, snap: snapshot(3, () => ({ body: "", spoken_text: "" })) });
    await expect.poll(() => sent(double, "project_import").length).toBe(1);
    const generation = await watchTexts(page, ".generation .banner-head");
    refuse();
    await page.locator(".banner.error").getByText(enUS["error.project.export_running"]).waitFor();
    await page.locator(".generation").waitFor({ state: "detached" });
    expect((await generation()).filter((text) => text.includes(enUS["generation.stage.failed"]))).toEqual([]);
    expect(sent(double, "project_generate")).toEqual([]);
    await page.getByRole("region", { name: "Exporting video" }).waitFor();
    await page.screenshot({ path: artifactPath("export-import-refused-en-US.png") });
    await expectClean(page, log);
    await context.close();
  });

  it("the button is disabled while generation runs and enabled once a done slide has a section", async () => {
    const { context, double, page, log } = await start();
    double.on("project_generate", () => new Promise(() => {}));
    await openProject(page, double, { view: { state: "voicing" }, snap: snapshot(3, (n) => (n === 3 ? { body: "" } : {})) });
    await expect.poll(() => sent(double, "project_generate").length).toBe(1);
    const button = page.getByRole("button", { name: "Export MP4" });
    expect(await button.isDisabled()).toBe(true);
    double.emit("project:progress", { project_id: "p1", slide: 1, total: 3, stage: "ready", voicing: true, message_key: null, detail: null });
    await expect.poll(() => page.locator(".generation .stage").textContent()).toContain("1/3");
    expect(await button.isDisabled()).toBe(true);
    await expectClean(page, log);
    await context.close();

    // After the run: the done slides with a section are exportable before the phase advances.
    const second = await start();
    second.double.on("project_generate", () => ({ slides: 3, voiced: 1, warnings: [] }));
    await openProject(second.page, second.double, { view: { state: "voicing" }, snap: snapshot(3, (n) => (n === 3 ? { body: "" } : {})) });
    second.double.emit("project:progress", { project_id: "p1", slide: 1, total: 3, stage: "ready", voicing: true, message_key: null, detail: null });
    await second.page.getByText("Generation complete").waitFor();
    await expect.poll(() => second.page.getByRole("button", { name: "Export MP4" }).isEnabled()).toBe(true);
    await expectClean(second.page, second.log);
    await second.context.close();
  });
});
