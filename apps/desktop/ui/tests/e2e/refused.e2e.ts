// A deck import the real shell refuses while another window exports the project's video: no run
// of it is recorded for the other pages, the page that asked says so alone, follows the export to its end, and imports the deck on its next
// run. The other window is a socket of the test's own (a page cannot start this export: its
// Export button is off while the deck is still to be imported); the export's capture is held by
// its browser until the test lets it go on.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, newContext, recordFrames, shellCommands, useBrowser, watchPage } from "./support/browser";
import {
  captureBrowser, countEvents, deck, EXPORT_STALL_MS, generationComplete, importEnv, OFFICE_FONTS, ROAD_TIMEOUT_MS, tempDir,
  voicedModels, waitWhileMoving, watchTexts,
} from "./support/fixtures";
import { enUS } from "../../src/i18n/messages/en-US";

const browser = useBrowser();

type View = { project_id: string; project_path: string; state: string };
type Work = { export: { running: boolean; progress: { step?: string } | null } | null };

describe("an import refused during another window's export", () => {
  it("shows the refusal alone, never a failed generation, follows the export to its video, and imports the deck on the next opening", async () => {
    const dir = tempDir("tavrel-refused-");
    const pptx = deck(dir, "Review");
    const capture = captureBrowser(dir);
    const app = await startApp({
      ...voicedModels(dir),
      env: { ...importEnv(OFFICE_FONTS), TVRL_CHROME: capture.path, TVRL_FFMPEG: "/usr/bin/ffmpeg" },
    });
    const otherContext = await newContext(browser(), { locale: "en-US" });
    const context = await newContext(browser(), { locale: "en-US" });
    try {
      const other = await otherContext.newPage();
      const otherLog = watchPage(other);
      // What every other page is told of the project's runs.
      const told: { project_id?: string; generation?: { step?: string } | null }[] = [];
      other.on("websocket", (ws) => ws.on("framereceived", (f) => {
        try {
          const m = JSON.parse(String(f.payload));
          if (m.event === "project:work") told.push(m.payload);
        } catch {
          /* not ours */
        }
      }));
      await other.goto(app.url);
      const command = await shellCommands(other);

      // A project whose deck was converted by a shell that ended before it recorded the import:
      // its project.json says "importing" (written here), which opening moves back to "created".
      const made = (await command("project_create", { pptx_path: pptx, output_dir: join(dir, "projects"), template: "data_focus_v1" })) as View;
      await command("project_import", { project_id: made.project_id });
      await command("project_close", { project_id: made.project_id });
      const meta = join(made.project_path, "project.json");
      writeFileSync(meta, JSON.stringify({ ...JSON.parse(readFileSync(meta, "utf8")), state: "importing" }, null, 2));
      const view = (await command("project_open", { project_path: made.project_path })) as View;
      expect(view.state).toBe("created");

      // The other window exports the video and is held at the capture.
      const output = join(dir, "Review.mp4");
      const exported = command("export_render", { project_id: view.project_id, output_path: output });
      exported.catch(() => {}); // awaited below; a case failing before then leaves it unanswered
      const step = async () => ((await command("project_work", { project_id: view.project_id })) as Work).export?.progress?.step;
      await expect.poll(step, { timeout: EXPORT_STALL_MS }).toBe("capturing");

      // This page opens the project, whose deck is still to be imported.
      const toldBefore = told.length;
      const page = await context.newPage();
      const log = watchPage(page);
      const frames = recordFrames(page);
      const exportProgress = countEvents(page, "export:progress");
      const generationProgress = countEvents(page, "project:progress");
      await page.goto(app.url);
      await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
      const heads = await watchTexts(page, ".generation .banner-head");
      await page.getByLabel(enUS["project.projectPath"]).fill(view.project_path);
      await page.getByRole("button", { name: enUS["project.open"] }).click();
      await page.locator(".banner.error").getByText(enUS["error.project.export_running"]).waitFor();
      await page.locator(".generation").waitFor({ state: "detached" });
      const banner = page.getByRole("region", { name: enUS["export.title"] });
      await expect.poll(() => banner.locator(".stage").textContent()).toMatch(/^Capturing frames · /);
      const sent = (cmd: string) => frames.commands.filter((c) => c.cmd === cmd);
      const failedHeads = async () => (await heads()).filter((h) => h.includes(enUS["generation.stage.failed"]));
      expect(await failedHeads()).toEqual([]);
      expect(sent("project_import")).toHaveLength(1);
      expect(sent("project_generate")).toEqual([]);
      // Nothing of the refused import is recorded or told, so no other page shows a generation that failed.
      expect(told.slice(toldBefore).filter((w) => w.project_id === view.project_id && w.generation)).toEqual([]);
      expect(((await command("project_work", { project_id: view.project_id })) as { generation: unknown }).generation).toBeNull();
      await page.screenshot({ path: artifactPath("refused-import-during-export-en-US.png") });

      // The export runs on to its video, shown on this page too.
      writeFileSync(capture.gate, "");
      const finished = page.getByRole("region", { name: enUS["export.doneTitle"] });
      await waitWhileMoving(finished, exportProgress, EXPORT_STALL_MS);
      await finished.getByText("Saved Review.mp4").waitFor();
      expect(((await exported) as { output: string }).output).toBe(output);
      expect(existsSync(output)).toBe(true);
      expect(sent("project_generate")).toEqual([]);

      // Opened again, the project imports its deck and is generated.
      await page.getByRole("button", { name: `← ${enUS["action.back"]}` }).click();
      await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
      const from = frames.commands.length;
      await page.locator(".recent button").filter({ hasText: "Review" }).first().click();
      await generationComplete(page, generationProgress);
      expect(frames.commands.slice(from).map((c) => c.cmd).filter((cmd) => cmd === "project_import" || cmd === "project_generate"))
        .toEqual(["project_import", "project_generate"]);
      expect(await page.locator(".banner.error").count()).toBe(0);
      expect(await failedHeads()).toEqual([]);
      await expectClean(page, log);
      await expectClean(other, otherLog);
    } finally {
      writeFileSync(capture.gate, "");
      await context.close();
      await otherContext.close();
      await app.stop();
    }
  }, ROAD_TIMEOUT_MS);
});
