// The source view on the double: the lazily loaded editors, live validation with markers and
// jump links, the two kinds of script save, the storyboard save and stale drafts.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp, type App } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { DocumentDouble } from "./support/document";
import { readyDouble, type Double } from "./support/double";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";

// The texts of elements without what waits behind their Details disclosures.
const shownText = (els: Element[]) =>
  els.map((el) => {
    const copy = el.cloneNode(true) as HTMLElement;
    copy.querySelectorAll(".tech-details").forEach((d) => d.remove());
    return copy.textContent ?? "";
  });

const DICTS = { "en-US": enUS, "ja-JP": jaJP };

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

async function start(options: { holdChunk?: Promise<void> } = {}) {
  const context = await newContext(browser, { locale: "en-US" });
  const double = await readyDouble(context);
  if (options.holdChunk) {
    const hold = options.holdChunk;
    await context.route(/\/assets\/source-[^/]*\.js$/, async (route) => {
      await hold;
      await route.fallback();
    });
  }
  const doc = new DocumentDouble();
  const page = await context.newPage();
  const log = watchPage(page);
  await doc.open(page, double);
  return { context, double, doc, page, log };
}

const mdEditor = (page: Page) => page.getByRole("textbox", { name: "story.md", exact: true });
const yamlEditor = (page: Page) => page.getByRole("textbox", { name: "storyboard.yaml", exact: true });
const sent = (double: Double, cmd: string) => double.requests.filter((r) => r.cmd === cmd);

// Puts the caret at the end of a line of an editor (1-based) and types.
async function typeAtLineEnd(page: Page, editor: ReturnType<typeof mdEditor>, line: number, text: string) {
  await editor.locator(".cm-line").nth(line - 1).click();
  // End stops at each wrap point of a long line first.
  for (let i = 0; i < 4; i++) await page.keyboard.press("End");
  await page.keyboard.type(text);
}

// The same for the line that starts with `start`, scrolled into the editor's rendered range first.
async function typeAtLineStarting(page: Page, editor: ReturnType<typeof mdEditor>, start: string, text: string) {
  const line = editor.locator(".cm-line", { hasText: start }).first();
  await editor.evaluate((el) => el.parentElement!.scrollTo(0, 0));
  for (let i = 0; i < 20 && !(await line.count()); i++) await editor.evaluate((el) => el.parentElement!.scrollBy(0, 150));
  await line.scrollIntoViewIfNeeded();
  await line.click();
  for (let i = 0; i < 4; i++) await page.keyboard.press("End");
  await page.keyboard.type(text);
}

async function openSource(page: Page) {
  await page.getByRole("tab", { name: "Source" }).click();
  await mdEditor(page).waitFor();
}

describe("source view", () => {
  it("loads its code once on the first opening, with the editors' styles allowed by the policy", async () => {
    let release: () => void = () => {};
    const hold = new Promise<void>((r) => (release = r));
    const { context, page, log } = await start({ holdChunk: hold });
    const scripts: string[] = [];
    page.on("request", (r) => {
      if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
    });
    await page.getByRole("tab", { name: "Source" }).click();
    await page.locator("main").getByText("Loading…").waitFor();
    release();
    await mdEditor(page).waitFor();
    await yamlEditor(page).waitFor();
    expect(scripts.length).toBe(1);
    expect(scripts[0]).toMatch(/\/assets\/source-[^/]*\.js$/);
    expect(await page.locator(".source-pane h2").allTextContents()).toEqual(["story.md", "storyboard.yaml"]);
    const styles = await page.evaluate(() => {
      const editor = document.querySelector(".cm-editor")!;
      const scroller = document.querySelector(".cm-scroller")!;
      return {
        size: getComputedStyle(editor).fontSize,
        family: getComputedStyle(scroller).fontFamily,
        lineHeight: getComputedStyle(scroller).lineHeight,
        gutter: getComputedStyle(document.querySelector(".cm-gutters")!).display,
      };
    });
    expect(styles).toEqual({ size: "13px", family: expect.stringContaining("ui-monospace"), lineHeight: "20.15px", gutter: "flex" });

    await page.getByRole("tab", { name: "Cards" }).click();
    await page.getByRole("tab", { name: "Source" }).click();
    await mdEditor(page).waitFor();
    expect(scripts.length).toBe(1);
    await expectClean(page, log);
    await context.close();
  });

  it("marks an unknown directive about 400 ms after typing and jumps to it from the problems pane", async () => {
    const { context, double, page, log } = await start();
    await openSource(page);
    const editor = mdEditor(page);
    // Line 13 is slide 2's body.
    await typeAtLineEnd(page, editor, 13, " [zoomy]");
    const typed = Date.now();
    await page.locator(".cm-lintRange-error").waitFor();
    const validated = sent(double, "ir_validate");
    expect(validated.length).toBe(1);
    expect(Date.now() - typed).toBeGreaterThanOrEqual(350);
    expect(validated[0].args).toEqual({ project_id: "p1", story_md: expect.stringContaining("[zoomy]") });
    const link = page.locator(".source-problems").getByRole("button", { name: /^Error story\.md · Line 13 · Slide 2$/ });
    await link.waitFor();
    expect(await page.locator(".source-tags").textContent()).toContain("Edited: slide 2");
    await page.screenshot({ path: artifactPath("source-markers-en-US.png"), fullPage: true });

    for (let round = 0; round < 2; round++) {
      await yamlEditor(page).click();
      await link.click();
      const state = await page.evaluate(() => ({
        focused: document.activeElement?.getAttribute("aria-label"),
        selected: document.getSelection()?.toString(),
      }));
      expect(state).toEqual({ focused: "story.md", selected: "Revenue [focus: quarterly_revenue_profit_chart] grew every quarter. [zoomy]" });
    }
    await expectClean(page, log);
    await context.close();
  });

  it("saves a title change by replacing the script and body changes slide by slide", async () => {
    const { context, double, page, log } = await start();
    await openSource(page);
    const editor = mdEditor(page);
    await typeAtLineEnd(page, editor, 3, "");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.type(" (opening)");
    await page.getByText("Structural change: the whole script is saved at once").waitFor();
    await page.getByRole("button", { name: "Save story.md" }).click();
    await page.getByRole("region", { name: "story.md saved" }).waitFor();
    expect(sent(double, "ir_paste_story").map((r) => r.args.mode)).toEqual(["replace"]);
    expect(sent(double, "ir_paste_story")[0].args.text).toContain('title: "Slide 1 (opening)"');
    await page.getByRole("region", { name: "story.md saved" }).getByRole("button", { name: "Close" }).click();

    await typeAtLineEnd(page, editor, 6, " Hello.");
    await typeAtLineEnd(page, editor, 20, " Bye.");
    await page.getByText("Edited: slides 1, 3").waitFor();
    await page.getByRole("button", { name: "Save story.md" }).click();
    const report = page.getByRole("region", { name: "story.md saved" });
    await report.getByText("Slides 1, 3 changed").waitFor();
    expect(sent(double, "ir_update_story").map((r) => [r.args.slide, r.args.text])).toEqual([
      [1, "Welcome to the 2026 review. Hello."],
      [3, "Thank you for listening. Bye."],
    ]);
    await report.getByRole("button", { name: "Close" }).click();

    await typeAtLineEnd(page, yamlEditor(page), 4, "\n  - slide: 4");
    await page.getByRole("button", { name: "Save storyboard.yaml" }).click();
    await page.getByRole("region", { name: "storyboard.yaml saved" }).waitFor();
    // The YAML editor indents the new line by itself.
    expect(sent(double, "ir_update_storyboard")[0].args).toEqual({
      project_id: "p1", patch: { op: "replace_yaml", yaml: expect.stringMatching(/^slides:\n  - slide: 1\n  - slide: 2\n  - slide: 3\n +- slide: 4\n$/) },
    });
    expect(await page.getByRole("button", { name: "Save storyboard.yaml" }).isDisabled()).toBe(true);
    await expectClean(page, log);
    await context.close();
  });

  it("a save from the cards makes the script draft stale; the conflict asks before the next save", async () => {
    const { context, double, page, log } = await start();
    await openSource(page);
    await typeAtLineEnd(page, mdEditor(page), 20, " Source edit.");
    await page.getByRole("tab", { name: "Cards" }).click();
    const narration = page.getByRole("textbox", { name: "Narration", exact: true });
    await narration.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Card edit.");
    await page.getByRole("tab", { name: "Source" }).click();
    await expect.poll(() => sent(double, "ir_update_story").length).toBe(1);
    await page.getByText("The file changed since this draft was started").waitFor();

    const before = double.requests.length;
    await page.getByRole("button", { name: "Save story.md" }).click();
    await page.getByText("The source file was changed elsewhere").waitFor();
    // Nothing is sent but the editor's own delayed check.
    expect(double.requests.slice(before).filter((r) => r.cmd !== "ir_validate")).toEqual([]);

    await page.getByRole("button", { name: "Overwrite" }).click();
    await expect.poll(() => sent(double, "ir_get").length).toBeGreaterThan(1);
    await expect.poll(() => page.getByText("The file changed since this draft was started").count()).toBe(0);
    await page.getByRole("button", { name: "Save story.md" }).click();
    await page.getByRole("region", { name: "story.md saved" }).waitFor();
    const saves = sent(double, "ir_update_story").slice(1).concat(sent(double, "ir_paste_story"));
    expect(saves.length).toBeGreaterThan(0);

    await typeAtLineEnd(page, mdEditor(page), 20, " Again.");
    await page.getByRole("button", { name: "← Back" }).click();
    const ask = page.getByRole("dialog", { name: "Save the source changes before leaving?" });
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    expect(await mdEditor(page).isVisible()).toBe(true);
    expect(sent(double, "project_close").length).toBe(0);
    await expectClean(page, log);
    await context.close();
  });
});

// The real shell's demo project: its script is apps/desktop/demo/story.md (bodies on lines 7, 14, 21).
describe("source view on the real shell", () => {
  let app: App;
  beforeAll(async () => {
    app = await startApp();
  });
  afterAll(async () => {
    await app?.stop();
  });

  async function demo(locale: "en-US" | "ja-JP" = "en-US") {
    const context = await newContext(browser, { locale });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.getByRole("button", { name: DICTS[locale]["start.demo"] }).click();
    await page.locator(".demo-name").waitFor();
    await page.locator(".slide-list, .cards, .workspace").first().waitFor();
    return { context, page, log, frames, sent: (cmd: string) => frames.commands.filter((c) => c.cmd === cmd) };
  }

  it("fetches its code once and shows both editors with no policy violation", async () => {
    const { context, page, log } = await demo();
    const scripts: string[] = [];
    page.on("request", (r) => {
      if (r.resourceType() === "script") scripts.push(new URL(r.url()).pathname);
    });
    await openSource(page);
    await yamlEditor(page).waitFor();
    expect(scripts).toEqual([expect.stringMatching(/\/assets\/source-[^/]*\.js$/)]);
    expect(await mdEditor(page).locator(".cm-line").first().textContent()).toBe("---");
    await page.getByRole("tab", { name: "Cards" }).click();
    await openSource(page);
    expect(scripts.length).toBe(1);
    await expectClean(page, log);
    await context.close();
  });

  it("marks an unknown directive, jumps to it, and saves title and body changes the two ways", async () => {
    const { context, page, log, sent } = await demo();
    await openSource(page);
    await typeAtLineStarting(page, mdEditor(page), "The chart shows", " [zoomy]");
    await page.locator(".cm-lintRange-error").waitFor();
    const link = page.locator(".source-problems").getByRole("button", { name: /story\.md · Line 14/ });
    await link.first().waitFor();
    for (let round = 0; round < 2; round++) {
      await yamlEditor(page).click();
      await link.first().click();
      const state = await page.evaluate(() => ({
        focused: document.activeElement?.getAttribute("aria-label"),
        selected: document.getSelection()?.toString() ?? "",
      }));
      expect(state.focused).toBe("story.md");
      expect(state.selected).toMatch(/^The chart shows \[focus: quarterly_revenue_profit_chart\].* \[zoomy\]$/);
    }
    await page.getByRole("button", { name: "Revert" }).click();

    await typeAtLineStarting(page, mdEditor(page), 'title: "2026 Business Review', "");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.type(" (draft)");
    await page.getByText("Structural change: the whole script is saved at once").waitFor();
    await page.getByRole("button", { name: "Save story.md" }).click();
    // The core's count of the changed sections: the one slide whose title changed.
    await page.getByRole("region", { name: "story.md saved" }).getByText("Slide 1 changed", { exact: true }).waitFor();
    expect(sent("ir_paste_story").map((c) => (c.args as { mode: string }).mode)).toEqual(["replace"]);
    await page.getByRole("region", { name: "story.md saved" }).getByRole("button", { name: "Close" }).click();

    await typeAtLineStarting(page, mdEditor(page), "Welcome to the 2026", " Thanks for joining.");
    await typeAtLineStarting(page, mdEditor(page), "To wrap up", " See you next year.");
    await page.getByText("Edited: slides 1, 3").waitFor();
    await page.getByRole("button", { name: "Save story.md" }).click();
    await page.getByRole("region", { name: "story.md saved" }).getByText("Slides 1, 3 changed").waitFor();
    expect(sent("ir_update_story").map((c) => (c.args as { slide: number }).slide)).toEqual([1, 3]);
    await page.getByRole("region", { name: "story.md saved" }).getByRole("button", { name: "Close" }).click();

    await yamlEditor(page).locator(".cm-line").first().click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.type("# reviewed\n");
    await page.getByRole("button", { name: "Save storyboard.yaml" }).click();
    await page.getByRole("region", { name: "storyboard.yaml saved" }).waitFor();
    expect((sent("ir_update_storyboard")[0].args as { patch: { op: string } }).patch.op).toBe("replace_yaml");
    await page.screenshot({ path: artifactPath("source-real-demo-en-US.png"), fullPage: true });
    await expectClean(page, log);
    await context.close();
  });

  it("a refused save never says saved; the banners and the problems pane follow the latest check and revert", async () => {
    const { context, page, log } = await demo();
    await openSource(page);
    const editor = mdEditor(page);
    const pane = page.locator(".source-problems");
    const alert = page.getByRole("alert");
    const undoTyped = async (line: string, typed: string) => {
      await typeAtLineStarting(page, editor, line, "");
      for (let i = 0; i < typed.length; i++) await page.keyboard.press("Backspace");
    };
    const check = () => page.getByRole("button", { name: "Check" }).click();

    // A structural save the core refuses: named by its file and "Not saved", never "saved".
    await typeAtLineStarting(page, editor, 'title: "2026 Business Review', "");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.type(" (draft)");
    await typeAtLineStarting(page, editor, "To wrap up", " [zoomy]");
    await page.getByRole("button", { name: "Save story.md" }).click();
    const refused = page.getByRole("region", { name: "story.md", exact: true });
    await refused.getByText("Not saved: fix the errors below first").waitFor();
    expect(await page.getByText("story.md saved").count()).toBe(0);
    expect(await refused.locator("ul.problems").textContent()).toContain("STORY003");
    await page.screenshot({ path: artifactPath("source-refused-save-en-US.png"), fullPage: true });
    // Fixed and checked: the report of the refusal goes with the problem.
    await undoTyped("To wrap up", " [zoomy]");
    await check();
    await pane.getByText("No problems found").waitFor();
    await refused.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Revert" }).click();

    // A slide's save refused with E401: after the fix and a check, banner and pane agree.
    await typeAtLineStarting(page, editor, "The chart shows", " [zoomy]");
    await page.getByRole("button", { name: "Save story.md" }).click();
    await alert.locator(".tech-details pre", { hasText: /^E401 / }).first().waitFor({ state: "attached" });
    expect(await alert.textContent()).toContain("STORY003");
    expect(await pane.textContent()).toContain("STORY003");
    await undoTyped("The chart shows", " [zoomy]");
    await typeAtLineStarting(page, editor, "The chart shows", " [pause: 0.5s]");
    await check();
    await pane.getByText("No problems found").waitFor();
    await alert.waitFor({ state: "detached" });

    // Refused again, then reverted: nothing of the refusal is left.
    await typeAtLineStarting(page, editor, "The chart shows", " [zoomy]");
    await page.getByRole("button", { name: "Save story.md" }).click();
    await alert.locator(".tech-details pre", { hasText: /^E401 / }).first().waitFor({ state: "attached" });
    await page.screenshot({ path: artifactPath("source-refused-slide-save-en-US.png"), fullPage: true });
    await page.getByRole("button", { name: "Revert" }).click();
    await alert.waitFor({ state: "detached" });
    expect(await pane.textContent()).not.toContain("STORY003");
    await page.screenshot({ path: artifactPath("source-reverted-en-US.png"), fullPage: true });
    await expectClean(page, log);
    await context.close();
  });

  it("a refused whole-script save: the banner and the problems pane list the same findings of one check, an unknown target among them", async () => {
    const { context, page, log } = await demo();
    await openSource(page);
    const editor = mdEditor(page);
    const pane = page.locator(".source-problems li.problem");
    const findings = (where: ReturnType<typeof page.locator>) => where.locator("li.problem").allTextContents();

    // A title changed, so the whole script is replaced; one section with an error and an unknown target.
    await typeAtLineStarting(page, editor, 'title: "2026 Business Review', "");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.type(" (draft)");
    await typeAtLineStarting(page, editor, "To wrap up", " [zoomy] [focus: el_nothere]");
    await page.getByRole("button", { name: "Save story.md" }).click();
    const refused = page.getByRole("region", { name: "story.md", exact: true });
    await refused.getByText("Not saved: fix the errors below first").waitFor();
    const reported = await findings(refused);
    expect(reported.some((f) => f.includes("[focus: el_nothere]"))).toBe(true);
    expect(reported.some((f) => f.includes("[zoomy]"))).toBe(true);
    await expect.poll(() => pane.allTextContents()).toEqual(reported);
    await page.screenshot({ path: artifactPath("source-refused-same-findings-en-US.png"), fullPage: true });
    await page.getByRole("button", { name: "Revert" }).click();
    await refused.waitFor({ state: "detached" });

    // Body changes only, saved slide by slide and refused: the error banner and the pane agree too.
    await typeAtLineStarting(page, editor, "The chart shows", " [zoomy] [focus: el_nothere]");
    await page.getByRole("button", { name: "Save story.md" }).click();
    const alert = page.getByRole("alert");
    await alert.locator("li.problem").first().waitFor();
    await expect.poll(() => findings(alert)).toEqual(expect.arrayContaining([expect.stringContaining("[focus: el_nothere]")]));
    expect(await pane.allTextContents()).toEqual(await findings(alert));
    await page.getByRole("button", { name: "Revert" }).click();
    await alert.waitFor({ state: "detached" });
    await expectClean(page, log);
    await context.close();
  });

  it("a card save makes the draft stale; the conflict asks first; back with a draft stays", async () => {
    const { context, page, log, sent } = await demo();
    await openSource(page);
    await typeAtLineStarting(page, mdEditor(page), "To wrap up", " Source edit.");
    await page.getByRole("tab", { name: "Cards" }).click();
    await page.getByRole("textbox", { name: "Narration", exact: true }).click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Card edit.");
    await page.getByRole("tab", { name: "Source" }).click();
    await expect.poll(() => sent("ir_update_story").length).toBe(1);
    await page.getByText("The file changed since this draft was started").waitFor();
    const before = sent("ir_update_story").length + sent("ir_paste_story").length;
    await page.getByRole("button", { name: "Save story.md" }).click();
    await page.getByText("The source file was changed elsewhere", { exact: false }).waitFor();
    expect(sent("ir_update_story").length + sent("ir_paste_story").length).toBe(before);
    await page.getByRole("button", { name: "Overwrite" }).click();
    await expect.poll(() => page.getByText("The file changed since this draft was started").count()).toBe(0);
    await page.getByRole("button", { name: "Save story.md" }).click();
    await page.getByRole("region", { name: "story.md saved" }).waitFor();
    expect(sent("ir_update_story").length + sent("ir_paste_story").length).toBeGreaterThan(before);

    // Back with a draft asks Save / Discard / Cancel; Cancel stays with the draft, Discard leaves.
    await typeAtLineStarting(page, mdEditor(page), "To wrap up", " Again.");
    await page.getByRole("button", { name: "← Back" }).click();
    const ask = page.getByRole("dialog", { name: "Save the source changes before leaving?" });
    await ask.waitFor();
    expect(await ask.getByRole("button").allTextContents()).toEqual(["Save", "Discard", "Cancel"]);
    await page.screenshot({ path: artifactPath("source-back-asks-en-US.png"), fullPage: true });
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    expect(await mdEditor(page).isVisible()).toBe(true);
    expect(await page.locator(".source-tags").getByText("Unsaved changes").count()).toBe(1);
    await page.getByRole("button", { name: "← Back" }).click();
    await ask.getByRole("button", { name: "Discard" }).click();
    await page.getByRole("heading", { name: "Start with Tavrel" }).waitFor();
    expect(sent("ir_update_story").length + sent("ir_paste_story").length).toBeGreaterThan(before);
    await expectClean(page, log);
    await context.close();
  });

  for (const locale of ["en-US", "ja-JP"] as const) {
    it(`${locale}: a refusal replaces the earlier saved report; after a dropped line the problems name the editor's lines and the note says what would be repaired`, async () => {
      const { context, page, log } = await demo(locale);
      const d = DICTS[locale];
      await page.getByRole("tab", { name: d["view.source"] }).click();
      const editor = mdEditor(page);
      await editor.waitFor();
      const saved = page.getByRole("region", { name: d["report.title.story"] });
      const alert = page.getByRole("alert");

      // Slides 2 and 3 saved, then slide 2 refused: only the refusal is on screen.
      await typeAtLineStarting(page, editor, "The chart shows", " Two.");
      await typeAtLineStarting(page, editor, "To wrap up", " Three.");
      await page.getByRole("button", { name: d["action.saveMd"] }).click();
      await saved.waitFor();
      await typeAtLineStarting(page, editor, "The chart shows", " [zoomy]");
      await page.getByRole("button", { name: d["action.saveMd"] }).click();
      await alert.locator(".tech-details pre", { hasText: /^E401 / }).first().waitFor({ state: "attached" });
      expect(await saved.count()).toBe(0);
      await page.screenshot({ path: artifactPath(`source-refusal-replaces-saved-${locale}.png`), fullPage: true });
      await page.getByRole("button", { name: d["action.revert"] }).click();
      await alert.waitFor({ state: "detached" });

      // An unknown field on slide 1 and an unknown directive on the line after "The chart shows".
      await typeAtLineStarting(page, editor, 'lang: "en"', "\nspeaker: Ann");
      await typeAtLineStarting(page, editor, "The chart shows", " [zoomy]");
      // The editor's line of the directive (the view draws every line of this short script).
      const zoomy = await editor.locator(".cm-line").evaluateAll((lines) => lines.findIndex((l) => (l.textContent ?? "").includes("[zoomy]")) + 1);
      expect(zoomy).toBeGreaterThan(14);
      await page.getByRole("button", { name: d["action.saveMd"] }).click();
      const refused = page.getByRole("region", { name: "story.md", exact: true });
      await refused.waitFor();
      const place = `story.md · ${d["problem.line"].replace("{line}", String(zoomy))}`;
      expect(await refused.locator("ul.problems .problem-head").textContent()).toContain(place);
      expect(await page.locator(".source-problems .problem-head").first().textContent()).toContain(place);
      expect(await refused.locator(":scope > details > summary").textContent()).toBe(d["report.wouldRepair"].replace("{count}", "1"));
      // The editor's marker sits on the line that holds the directive.
      const marked = await editor.locator(".cm-line:has(.cm-lintRange-error)").first().textContent();
      expect(marked).toContain("[zoomy]");
      await page.screenshot({ path: artifactPath(`source-refused-dropped-line-${locale}.png`), fullPage: true });
      await expectClean(page, log);
      await context.close();
    });
  }

  // The demo's binder findings: an unknown directive on slide 1 (an error, which leaves the
  // slide out of binding), a clamped pause and two unbindable targets on slide 3; then an
  // unknown storyboard field, which the repair drops.
  const FINDINGS = {
    "en-US": {
      problems: [
        "Unknown or invalid directive：Unknown directive [zoomy]",
        "Value clamped or directive ignored：[pause: 9s] is outside 0–5000 ms and was clamped",
        "Focus, reveal or hide target cannot be used：[focus: nowhere_else]: the element does not exist; fell back to an overview shot",
        "Focus, reveal or hide target cannot be used：[reveal: nowhere]: the element does not exist; no motion",
      ],
      repair: "Dropped unknown field bogus_key",
    },
    "ja-JP": {
      problems: [
        "不明または無効な指示です：不明な指示 [zoomy]",
        "値を補正したか、指示を無視しました：[pause: 9s] は 0–5000 ms の範囲外のため補正しました",
        "フォーカス・表示・非表示の対象を使えません：[focus: nowhere_else]：参照先の要素が存在しません。全体表示に切り替えました",
        "フォーカス・表示・非表示の対象を使えません：[reveal: nowhere]：参照先の要素が存在しません。動きはありません",
      ],
      repair: "不明な項目 bogus_key を破棄しました",
    },
  } as const;

  for (const locale of ["en-US", "ja-JP"] as const) {
    it(`${locale} shows the binder's diagnostics and repair notes in the UI language, the stored text as the detail`, async () => {
      const { context, page, log } = await demo(locale);
      const d = DICTS[locale];
      const want = FINDINGS[locale];
      await page.getByRole("tab", { name: d["view.source"] }).click();
      await mdEditor(page).waitFor();
      await typeAtLineStarting(page, mdEditor(page), "Welcome to the 2026", " [zoomy]");
      await typeAtLineStarting(page, mdEditor(page), "To wrap up", " [pause: 9s] [reveal: nowhere] [focus: nowhere_else]");
      const texts = page.locator(".source-problems .problem > div");
      await expect.poll(() => texts.count(), { timeout: 15000 }).toBe(want.problems.length);
      expect((await texts.allTextContents()).sort()).toEqual([...want.problems].sort());
      // The core's Chinese wording waits behind each problem's Details, not under its text.
      expect(await page.locator(".source-problems .problem .tech-details pre").allTextContents()).toContain("STORY003\n未知指令 [zoomy]");
      await page.locator(".source-problems").screenshot({ path: artifactPath(`source-findings-problems-real-${locale}.png`) });
      await page.getByRole("button", { name: d["action.revert"] }).click();
      await yamlEditor(page).locator(".cm-line").first().click();
      await page.keyboard.press("Control+Home");
      await page.keyboard.type("bogus_key: 1\n");
      const notes = page.locator(".source-repairs li");
      await expect.poll(() => notes.evaluateAll(shownText), { timeout: 15000 }).toEqual([`${d["problem.line"].replace("{line}", "1")} /bogus_key ${want.repair}`]);
      expect(await notes.locator(".tech-details pre").allTextContents()).toEqual(["丢弃未知字段 bogus_key"]);
      await page.getByRole("button", { name: d["action.saveYaml"] }).click();
      const report = page.getByRole("region", { name: d["report.title.yaml"] });
      await report.waitFor();
      expect(await report.locator("details li").evaluateAll(shownText)).toEqual([expect.stringContaining(`/bogus_key ${want.repair}`)]);
      await page.screenshot({ path: artifactPath(`source-findings-repairs-real-${locale}.png`), fullPage: true });
      await expectClean(page, log);
      await context.close();
    });
  }
});
