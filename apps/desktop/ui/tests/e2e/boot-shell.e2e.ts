// The first-run download against the real shell: ready packs, a real download, failure and retry,
// files placed by hand that are not the expected ones.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readyModels, startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { tempDir } from "./support/fixtures";
import { fileOf, PackServer, sha256, tarGz, writeFile, writeManifest } from "./support/packs";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

describe("boot with the real shell", () => {
  it("all packs ready: the frame shows without the download screen", async () => {
    const app = await startApp();
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.waitForSelector(".topbar");
    expect(frames.commands.map((c) => c.cmd).filter((c) => c.startsWith("models_"))).toEqual(["models_first_status", "models_first_run"]);
    expect(frames.events.filter((e) => e.event === "models:progress")).toEqual([]);
    expect(await page.locator(".chips .chip-ready").count()).toBeGreaterThan(0);
    await expectClean(page, log);
    await context.close();
    await app.stop();
  });

  it("a real download shows live figures from the core's events, then the frame", async () => {
    const present = fileOf("fonts", "font.otf", 64 * 1024, 2);
    const slow = fileOf("kokoro", "voice.onnx", 3 * 1024 * 1024, 3);
    const server = new PackServer([present, slow]);
    // Paced to half the file, so the core measures a speed, and held there until the page
    // has shown the figures.
    server.bytesPerTick = 96 * 1024;
    const held = server.hold("kokoro", slow.body.length / 2);
    const base = await server.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [
      { id: "fonts", files: [present] },
      { id: "kokoro", files: [slow] },
    ]);
    const models = join(dir, "models");
    writeFile(join(models, "fonts"), present.name, present.body);
    const app = await startApp({ manifest, models });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.getByText("Downloading · Chinese and English voices (Kokoro)").waitFor();
    await expect.poll(() => held.reached()).toBe(true);
    await expect.poll(() => page.locator(".boot-figures").textContent()).toMatch(/ MiB \/ 3\.0 MiB .*\/s · /);
    expect(await page.locator(".boot-live-percent").textContent()).toMatch(/^\d+%$/);
    held.release();
    await page.waitForSelector(".topbar", { timeout: 60000 });
    expect(await page.locator(".chips .chip-ready").count()).toBe(2);
    // The present file is verified by the core without a request; the page only follows the run.
    expect(server.requests.filter((r) => r.startsWith("/fonts/"))).toEqual([]);
    expect(server.requests.filter((r) => r.startsWith("/kokoro/"))).toEqual(["/kokoro/voice.onnx"]);
    expect(frames.commands.filter((c) => c.cmd.startsWith("models_")).map((c) => [c.cmd, c.args])).toEqual([
      ["models_first_status", {}],
      ["models_first_run", {}],
    ]);
    await expectClean(page, log);
    await context.close();
    await app.stop();
    server.close();
  });

  it("failure names the file, the reason and the models folder and keeps the bytes held; after the repair, keyboard retry downloads only that pack", async () => {
    const good = fileOf("fonts", "font.otf", 32 * 1024, 4);
    const bad = fileOf("kokoro", "voice.onnx", 48 * 1024, 5);
    const server = new PackServer([good, bad]);
    server.fail("kokoro");
    const base = await server.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [
      { id: "fonts", files: [good] },
      { id: "kokoro", files: [bad] },
    ]);
    // Half of the refused file arrived in an earlier run.
    writeFile(join(dir, "models", "kokoro"), `${bad.name}.part`, bad.body.subarray(0, 24 * 1024));
    const app = await startApp({ manifest, models: join(dir, "models") });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.getByText("The model download could not finish.").waitFor({ timeout: 60000 });
    await page.getByText("Model download or verification failed").waitFor();
    expect(await page.locator(".boot-cause").textContent()).toBe("voice.onnx could not be downloaded.");
    expect(await page.locator(".boot-error .tech-details pre").textContent()).toContain(`download failed (${base}/kokoro/voice.onnx): HTTP 403 Forbidden`);
    // One instruction for placing the file by hand: the list, naming the pack's folder.
    await page.locator('.boot-manual-pack[data-pack="kokoro"] .boot-manual-dir code').getByText(join(dir, "models", "kokoro")).waitFor();
    expect(await page.locator(".boot-folder").count()).toBe(0);
    await page.getByRole("button", { name: "Open models folder" }).waitFor();
    const kokoro = page.locator(".boot-pack").filter({ hasText: "Chinese and English voices (Kokoro)" });
    expect(await kokoro.locator(".boot-row-head span").nth(1).textContent()).toBe("Failed 50%");
    expect(await page.locator(".boot-overall > .boot-row-head").textContent()).toContain("56.0 KiB / 80.0 KiB · 70%");
    await page.screenshot({ path: artifactPath("boot-failed-shell-en-US.png") });
    expect(frames.commands.filter((c) => c.cmd === "models_first_run").map((c) => c.args)).toEqual([{}]);

    server.fail("kokoro", false);
    frames.commands.length = 0;
    await page.locator("body").focus();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    let focused = "";
    for (let i = 0; i < 10 && focused !== "Retry download"; i++) {
      await page.keyboard.press("Tab");
      focused = await page.evaluate(() => document.activeElement?.textContent ?? "");
    }
    expect(focused).toBe("Retry download");
    const before = server.requests.length;
    await page.keyboard.press("Enter");
    await page.waitForSelector(".topbar", { timeout: 60000 });
    expect(frames.commands.filter((c) => c.cmd === "models_first_run").map((c) => c.args)).toEqual([{ retry: true }]);
    expect(server.requests.slice(before)).toEqual(["/kokoro/voice.onnx"]);
    await expectClean(page, log);
    await context.close();
    await app.stop();
    server.close();
  });

  // No network: nothing listens where the font comes from, so each try ends offline after its
  // back-off; a person then copies in a file of that name that is not the expected one.
  async function offlineFont() {
    const good = fileOf("fonts", "NotoSansCJKjp-Regular.otf", 48 * 1024, 9);
    const gone = new PackServer([]);
    const nowhere = await gone.listen();
    gone.close();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), nowhere, [{ id: "fonts", files: [good] }]);
    const folder = join(dir, "models", "fonts");
    return { good, nowhere, manifest, models: join(dir, "models"), folder, path: join(folder, good.name) };
  }

  it("a wrong file placed by hand, Retry: kept aside byte for byte, named with its size against the expected one (English); the right one then goes in", async () => {
    const font = await offlineFont();
    const app = await startApp({ manifest: font.manifest, models: font.models });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    await page.goto(app.url);
    await page.locator(".boot-error").getByText(enUS["error.models.offline"], { exact: true }).waitFor({ timeout: 60000 });
    const listed = page.locator('.boot-manual-pack[data-pack="fonts"]');
    expect(await listed.locator(".boot-file-name").textContent()).toBe(font.good.name);
    // The failed try's empty .part holds nothing of the file.
    expect(await listed.locator(".boot-file-size").textContent()).toBe("48.0 KiB · missing");

    const wrong = fileOf("fonts", font.good.name, font.good.body.length, 10).body;
    writeFile(font.folder, font.good.name, wrong);
    await page.getByRole("button", { name: "Retry download" }).click();
    const cause = page.locator(".boot-cause");
    await cause.waitFor({ timeout: 60000 });
    expect(await page.locator(".boot-error > p").first().textContent()).toBe(enUS["error.models.rejected"]);
    expect(await cause.textContent()).toBe(
      "NotoSansCJKjp-Regular.otf in the models folder is not the expected file: it is 49,152 bytes, the expected file is 49,152 bytes, and its checksum differs. " +
        "It was kept, renamed NotoSansCJKjp-Regular.otf.rejected. Get the file named in the list below (its link and expected checksum are under Details), put it in the folder shown, then choose Retry download.",
    );
    // The lines a person reads (Details aside): no offline wording, no downloaded-file sentence.
    const text = (await page.locator(".boot-error > p").allTextContents()).join("\n");
    expect(text).not.toContain(enUS["error.models.offline"]);
    expect(text).not.toContain("does not match its checksum");
    // Details: the expected size, checksum and link, and what the fetch after it met.
    const details = (await page.locator(".boot-error .tech-details pre").textContent()) ?? "";
    expect(details).toContain(`expected 49152 bytes, sha256 ${sha256(font.good.body)}, from ${font.nowhere}/fonts/${font.good.name}`);
    expect(details).toContain("moved aside as NotoSansCJKjp-Regular.otf.rejected; then download failed");
    expect(readFileSync(`${font.path}.rejected`)).toEqual(wrong);
    expect(existsSync(font.path)).toBe(false);
    expect(await listed.locator(".boot-file-size").textContent()).toBe("48.0 KiB · did not match; set aside");
    // One instruction for placing files: the list, with its folder.
    expect(await page.locator(".boot-folder").count()).toBe(0);
    expect(await listed.locator(".boot-manual-dir code").textContent()).toBe(font.folder);
    await page.screenshot({ path: artifactPath("boot-rejected-shell-en-US.png"), fullPage: true });

    // The right file is checked without a download and kept; the refused one stays aside.
    writeFile(font.folder, font.good.name, font.good.body);
    await page.getByRole("button", { name: "Retry download" }).click();
    await page.waitForSelector(".topbar", { timeout: 60000 });
    expect(readFileSync(font.path)).toEqual(font.good.body);
    expect(readFileSync(`${font.path}.rejected`)).toEqual(wrong);
    await expectClean(page, log);
    await context.close();
    await app.stop();
  });

  it("a wrong file placed by hand, Retry (Japanese): a file the person had under the .rejected name is left alone", async () => {
    const font = await offlineFont();
    writeFile(font.folder, `${font.good.name}.rejected`, Buffer.from("the person's own"));
    const app = await startApp({ manifest: font.manifest, models: font.models });
    const context = await newContext(browser, { locale: "ja-JP" });
    const page = await context.newPage();
    const log = watchPage(page);
    await page.goto(app.url);
    await page.locator(".boot-error").getByText(jaJP["error.models.offline"], { exact: true }).waitFor({ timeout: 60000 });
    const short = fileOf("fonts", font.good.name, 24 * 1024, 11).body;
    writeFile(font.folder, font.good.name, short);
    await page.getByRole("button", { name: jaJP["boot.retry"] }).click();
    const cause = page.locator(".boot-cause");
    await cause.waitFor({ timeout: 60000 });
    expect(await page.locator(".boot-error > p").first().textContent()).toBe(jaJP["error.models.rejected"]);
    expect(await cause.textContent()).toBe(
      "モデルフォルダーの NotoSansCJKjp-Regular.otf は想定のファイルではありません。このファイルは 24,576 バイト、想定のファイルは 49,152 バイトで、チェックサムも一致しません。" +
        "ファイルは消さずに NotoSansCJKjp-Regular.otf.rejected-2 という名前に変えてあります。下の一覧にあるファイルを入手し（リンクと想定のチェックサムは「詳細」にあります）、表示されたフォルダーに置いてから「ダウンロードを再試行」を選んでください。",
    );
    expect((await page.locator(".boot-error > p").allTextContents()).join("\n")).not.toContain(jaJP["error.models.offline"]);
    expect(readFileSync(`${font.path}.rejected-2`)).toEqual(short);
    expect(readFileSync(`${font.path}.rejected`, "utf8")).toBe("the person's own");
    expect(existsSync(font.path)).toBe(false);
    await page.screenshot({ path: artifactPath("boot-rejected-shell-ja-JP.png"), fullPage: true });
    await expectClean(page, log);
    await context.close();
    await app.stop();
  });

  it("a voice archive that is not the expected archive: one message, its own; the way in focused, no retry; no file listed that is not at fault (English and Japanese)", async () => {
    const name = "open_jtalk_dic_utf_8-1.11.tar.gz";
    // Its digest is the manifest's, but it is no tar at all; beside it a voice placed by hand.
    const archive = { ...fileOf("voicevox-ja", name, 20 * 1024, 12), unpack: "open_jtalk_dic_utf_8-1.11" };
    const voice = fileOf("voicevox-ja", "0.vvm", 8 * 1024, 13);
    const font = fileOf("fonts", "font.otf", 8 * 1024, 14);
    const speech = fileOf("kokoro", "voice.onnx", 8 * 1024, 15);
    const model = fileOf("gemma4", "model.gguf", 8 * 1024, 16);
    const gone = new PackServer([]);
    const nowhere = await gone.listen();
    gone.close();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), nowhere, [
      { id: "fonts", files: [font] },
      { id: "kokoro", files: [speech], purpose: "tts" },
      { id: "voicevox-ja", files: [archive, voice], purpose: "tts-ja" },
      { id: "gemma4", files: [model], purpose: "llm" },
    ]);
    const models = join(dir, "models");
    const folder = join(models, "voicevox-ja");
    writeFile(join(models, "fonts"), font.name, font.body);
    writeFile(join(models, "kokoro"), speech.name, speech.body);
    writeFile(folder, name, archive.body);
    writeFile(folder, voice.name, voice.body);
    const app = await startApp({ manifest, models });
    const cases = [
      {
        locale: "en-US", dict: enUS as Record<string, string>,
        cause: "open_jtalk_dic_utf_8-1.11.tar.gz is not the expected archive: it does not hold the files Tavrel needs from it. It was left in the models folder. " +
          "Tavrel's list of model files names exactly this file, so getting it again will not help: update or reinstall Tavrel.",
      },
      {
        locale: "ja-JP", dict: jaJP as Record<string, string>,
        cause: "open_jtalk_dic_utf_8-1.11.tar.gz は想定のアーカイブではありません。Tavrel が必要とするファイルが入っていません。ファイルはモデルフォルダーに残してあります。" +
          "Tavrel のモデル一覧がまさにこのファイルを指しているため、入手し直しても解決しません。Tavrel を更新するか、入れ直してください。",
      },
    ];
    for (const c of cases) {
      const context = await newContext(browser, { locale: c.locale });
      const page = await context.newPage();
      const log = watchPage(page);
      await page.goto(app.url);
      const cause = page.locator(".boot-cause");
      await cause.waitFor({ timeout: 30000 });
      expect(await page.locator(".boot-error > p").first().textContent()).toBe(c.dict["error.models.archive"]);
      expect(await cause.textContent()).toBe(c.cause);
      // One message: nothing says the download could not finish, and no retry is offered.
      const card = (await page.locator(".boot-card").textContent()) ?? "";
      expect(card).not.toContain(c.dict["boot.failed"]);
      expect(card).not.toContain(c.dict["boot.cause.io"]);
      expect(await page.getByRole("button", { name: c.dict["boot.retry"] }).count()).toBe(0);
      // What helps has the focus: going on without the Japanese voice.
      expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(c.dict["boot.continueOthers"]);
      // No file is listed to place by hand: the voice placed is not at fault, the archive no placing mends.
      expect(await page.locator(".boot-manual").count()).toBe(0);
      expect(card).not.toContain(c.dict["boot.fileState.present"]);
      expect(await page.locator(".boot-error .tech-details pre").textContent()).toMatch(
        /^E211 error\.models\.archive\nopen_jtalk_dic_utf_8-1\.11\.tar\.gz is not the expected archive: /,
      );
      await page.screenshot({ path: artifactPath(`boot-archive-shell-${c.locale}.png`), fullPage: true });
      expect(readFileSync(join(folder, name))).toEqual(archive.body);
      expect(existsSync(join(folder, "open_jtalk_dic_utf_8-1.11"))).toBe(false);
      if (c === cases[cases.length - 1]) {
        await page.keyboard.press("Enter");
        await page.waitForSelector(".topbar");
      }
      await expectClean(page, log);
      await context.close();
    }
    // The person went on: a page opened later shows the application, not the failure.
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    await page.goto(app.url);
    await page.waitForSelector(".topbar");
    expect(await page.locator(".boot-card").count()).toBe(0);
    await context.close();
    await app.stop();
  });

  it("offline with the voices placed by hand: says the computer is offline, lists the model's files and goes on without it", async () => {
    const font = fileOf("fonts", "font.otf", 16 * 1024, 6);
    const voice = fileOf("kokoro", "voice.onnx", 64 * 1024, 7);
    const model = fileOf("gemma4", "model.gguf", 96 * 1024, 8);
    // Nothing listens where the model would come from: the connection is refused, as with no network.
    const gone = new PackServer([]);
    const nowhere = await gone.listen();
    gone.close();
    const served = new PackServer([font, voice]);
    const base = await served.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [
      { id: "fonts", files: [font] },
      { id: "kokoro", files: [voice], purpose: "tts" },
      { id: "gemma4", files: [model], purpose: "llm", source: nowhere },
    ]);
    const models = join(dir, "models");
    writeFile(join(models, "fonts"), font.name, font.body);
    writeFile(join(models, "kokoro"), voice.name, voice.body);
    const app = await startApp({ manifest, models });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    await page.goto(app.url);
    // The download retries with its back-off before it gives up.
    await page.locator(".boot-error").getByText(enUS["error.models.offline"], { exact: true }).waitFor({ timeout: 60000 });
    expect(await page.locator(".boot-error .tech-details pre").textContent()).toMatch(new RegExp(`\ndownload failed \\(${nowhere}/gemma4/model\\.gguf\\): `));
    expect(await page.locator(".boot-error .tech-details pre").isVisible()).toBe(false);
    const listed = page.locator(".boot-manual-pack");
    expect(await listed.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.pack))).toEqual(["gemma4"]);
    expect(await listed.locator(".boot-manual-dir code").textContent()).toBe(join(models, "gemma4"));
    expect(await listed.locator(".boot-file-name").textContent()).toBe("model.gguf");
    // The failed try left its empty .part behind: nothing of the file is there.
    expect(await listed.locator(".boot-file-size").textContent()).toBe("96.0 KiB · missing");
    expect(await listed.locator(".boot-url").textContent()).toBe(`${nowhere}/gemma4/model.gguf`);
    // The placed files were checked without a request.
    expect(served.requests).toEqual([]);
    const go = page.getByRole("button", { name: "Continue without the language model" });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Continue without the language model");
    await page.screenshot({ path: artifactPath("boot-offline-shell-en-US.png"), fullPage: true });
    await go.click();
    await page.waitForSelector(".topbar");
    // The chip says in words that its download failed, and why in its tooltip.
    const chip = page.locator('.chips .chip[data-pack="gemma4"]');
    expect(await chip.locator(".chip-state").textContent()).toBe(enUS["models.state.failed"]);
    expect(await chip.getAttribute("title")).toContain(enUS["error.models.offline"]);
    expect(await page.locator(".chips .chip-ready").count()).toBe(2);
    await expectClean(page, log);
    await context.close();
    await app.stop();
    served.close();
  });

  it("a Japanese voice never installed, offline, the rest in place: the way in goes without it; adding Japanese and its cards then offer its download", async () => {
    const font = fileOf("fonts", "font.otf", 16 * 1024, 41);
    const speech = fileOf("kokoro", "voice.onnx", 32 * 1024, 42);
    const model = fileOf("gemma4", "model.gguf", 24 * 1024, 43);
    const voices = ["0.vvm", "1.vvm", "4.vvm"].map((name, i) => fileOf("voicevox-ja", name, 20 * 1024, 44 + i));
    const gone = new PackServer([]);
    const nowhere = await gone.listen();
    gone.close();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), nowhere, [
      { id: "fonts", files: [font] },
      { id: "kokoro", files: [speech], purpose: "tts" },
      { id: "voicevox-ja", files: voices, purpose: "tts-ja" },
      { id: "gemma4", files: [model], purpose: "llm" },
    ]);
    // Every pack but the Japanese voice in place, verified by an earlier run.
    const models = join(dir, "models");
    readyModels(models, ["fonts", "kokoro", "gemma4"], manifest);
    const app = await startApp({ manifest, models });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    try {
      await page.goto(app.url);
      await page.locator(".boot-error").getByText(enUS["error.models.offline"], { exact: true }).waitFor({ timeout: 60000 });
      // The way in has the focus and says what is left out; retrying stays offered.
      const go = page.getByRole("button", { name: enUS["boot.continueOthers"] });
      expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(enUS["boot.continueOthers"]);
      expect(await page.locator(".boot-continue-hint").textContent()).toBe(`${enUS["boot.continueOthersHint"]} ${enUS["boot.without.ja"]}`);
      expect(await page.getByRole("button", { name: enUS["boot.retry"] }).count()).toBe(1);
      const listed = page.locator('.boot-manual-pack[data-pack="voicevox-ja"]');
      expect(await listed.locator("h3").textContent()).toBe(`Japanese voice (VOICEVOX) · ${enUS["boot.optional"]}`);
      expect(await listed.locator(".boot-file-name").allTextContents()).toEqual(["0.vvm", "1.vvm", "4.vvm"]);
      await page.screenshot({ path: artifactPath("boot-ja-offline-shell-en-US.png"), fullPage: true });
      await go.click();
      await page.waitForSelector(".topbar");

      await page.getByRole("button", { name: enUS["start.demo"] }).click();
      await page.locator(".slide-card").waitFor();
      const languages = page.getByLabel("Narration language");
      await expect.poll(() => languages.isDisabled()).toBe(false);
      await languages.selectOption("add:ja");
      const dialog = page.getByRole("dialog", { name: "Add Japanese" });
      await dialog.getByText(/^3 slides, /).waitFor();
      // What adding Japanese lacks, and its download with the first run's failure as it ended.
      const offered = dialog.locator(".ja-voice-get");
      expect(await offered.locator("p.warning").first().textContent()).toBe(enUS["boot.without.ja"]);
      const control = offered.locator('.pack-get[data-pack="voicevox-ja"]');
      await control.getByRole("button", { name: enUS["boot.retry"] }).waitFor();
      expect(await control.getByRole("alert").locator("p").first().textContent()).toBe(
        `Japanese voice could not be downloaded: ${enUS["error.models.offline"]}`,
      );
      expect(await control.locator(".boot-manual-dir code").textContent()).toBe(join(models, "voicevox-ja"));
      expect(await control.locator(".boot-file-name").allTextContents()).toEqual(["0.vvm", "1.vvm", "4.vvm"]);
      await page.screenshot({ path: artifactPath("pack-get-ja-dialog-en-US.png"), fullPage: true });
      await dialog.getByRole("button", { name: /^(Add|Add without translating)$/ }).click();
      await dialog.waitFor({ state: "detached" });
      await expect.poll(() => languages.inputValue()).toBe("ja");
      // The card of Japanese narration, where its voice is chosen, offers it too.
      const card = page.locator(".slide-card .ja-voice-get");
      await card.locator('.pack-get.compact[data-pack="voicevox-ja"]').waitFor();
      expect(await card.locator("p.warning").first().textContent()).toBe(enUS["boot.without.ja"]);
      expect(await card.locator(".pack-get-hand code").textContent()).toBe(join(models, "voicevox-ja"));
      // Back in English, the card asks for no Japanese voice.
      await languages.selectOption("en");
      await expect.poll(() => page.locator(".slide-card .ja-voice-get").count()).toBe(0);
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, 120000);

  // The fonts pack is fetched from a server that holds its body after a quarter.
  async function heldFonts() {
    const font = fileOf("fonts", "NotoSansCJKjp-Regular.otf", 64 * 1024, 21);
    const server = new PackServer([font]);
    const held = server.hold("fonts", 16 * 1024);
    const base = await server.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [{ id: "fonts", files: [font] }]);
    const app = await startApp({ manifest, models: join(dir, "models") });
    return { font, server, held, app };
  }

  const STEP = "Downloading · Fonts (Noto Sans CJK)";

  it("only the fonts missing: the download screen tells their size, not the whole set's", async () => {
    const font = fileOf("fonts", "NotoSansCJKjp-Regular.otf", 64 * 1024, 51);
    const speech = fileOf("kokoro", "voice.onnx", 3 * 1024 * 1024, 52);
    const model = fileOf("gemma4", "model.gguf", 2 * 1024 * 1024, 53);
    const server = new PackServer([font]);
    const held = server.hold("fonts", 16 * 1024);
    const base = await server.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [
      { id: "fonts", files: [font] },
      { id: "kokoro", files: [speech], purpose: "tts" },
      { id: "gemma4", files: [model], purpose: "llm" },
    ]);
    const models = join(dir, "models");
    writeFile(join(models, "kokoro"), speech.name, speech.body);
    writeFile(join(models, "gemma4"), model.name, model.body);
    const app = await startApp({ manifest, models });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    try {
      await page.goto(app.url);
      await page.getByText(STEP).waitFor();
      await expect.poll(() => held.reached()).toBe(true);
      const hint = page.locator(".boot-overall ~ .boot-hint");
      await expect.poll(() => hint.textContent()).toBe("64.0 KiB to download. Keep this window open; you'll be prompted to retry if it fails.");
      expect(await page.locator(".boot-overall > .boot-row-head").textContent()).toContain("5.0 MiB / 5.1 MiB · ");
      held.release();
      await page.waitForSelector(".topbar", { timeout: 60000 });
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
      server.close();
    }
  });

  it("a reload during a held download shows the first run as it stands, then its failure; the page sends no download of its own", async () => {
    const { server, held, app } = await heldFonts();
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    await page.goto(app.url);
    await page.getByText(STEP).waitFor();
    await expect.poll(() => held.reached()).toBe(true);
    await expect.poll(() => page.locator(".boot-figures").textContent()).toContain("16.0 KiB / 64.0 KiB");

    await page.reload();
    // The step, its bytes and its percent as the core had them, not the start screen.
    await page.getByText(STEP).waitFor();
    expect(await page.locator(".boot-figures").textContent()).toContain("16.0 KiB / 64.0 KiB");
    expect(await page.locator(".boot-live-percent").textContent()).toBe("25%");
    expect(await page.locator(".topbar").count()).toBe(0);
    expect(await page.locator(".chips").count()).toBe(0);
    await page.screenshot({ path: artifactPath("boot-reloaded-shell-en-US.png") });

    // The network goes away: the reloaded page shows the failure.
    held.release(true);
    await page.getByText(enUS["boot.failed"]).waitFor({ timeout: 60000 });
    expect(await page.locator(".boot-cause").textContent()).toBe("NotoSansCJKjp-Regular.otf could not be downloaded.");
    expect(await page.getByRole("button", { name: enUS["boot.retry"] }).count()).toBe(1);
    expect(await page.locator(".topbar").count()).toBe(0);
    // Only the core downloads: one run, followed by each page, never started twice.
    expect(frames.commands.filter((c) => c.cmd === "models_download")).toEqual([]);
    expect(frames.commands.filter((c) => c.cmd === "models_first_run").map((c) => c.args)).toEqual([{}, {}]);
    expect(server.requests.filter((r) => r === "/fonts/NotoSansCJKjp-Regular.otf").length).toBeGreaterThanOrEqual(1);
    await expectClean(page, log);
    await context.close();
    await app.stop();
    server.close();
  });

  it("a second tab opened during a held download shows the first run as it stands; both go on when it ends", async () => {
    const { server, held, app } = await heldFonts();
    const context = await newContext(browser, { locale: "en-US" });
    const first = await context.newPage();
    const log = watchPage(first);
    await first.goto(app.url);
    await first.getByText(STEP).waitFor();
    await expect.poll(() => held.reached()).toBe(true);

    const second = await context.newPage();
    const secondLog = watchPage(second);
    await second.goto(app.url);
    await second.getByText(STEP).waitFor();
    expect(await second.locator(".boot-live-percent").textContent()).toBe("25%");
    expect(await second.locator(".boot-file").textContent()).toBe("NotoSansCJKjp-Regular.otf");
    expect(await second.locator(".topbar").count()).toBe(0);
    await second.screenshot({ path: artifactPath("boot-second-tab-shell-en-US.png") });

    held.release();
    for (const page of [first, second]) {
      await page.waitForSelector(".topbar", { timeout: 60000 });
      expect(await page.locator('.chips .chip[data-pack="fonts"] .chip-state').textContent()).toBe(enUS["models.state.ready"]);
    }
    expect(server.requests.filter((r) => r === "/fonts/NotoSansCJKjp-Regular.otf")).toEqual(["/fonts/NotoSansCJKjp-Regular.otf"]);
    await expectClean(first, log);
    await expectClean(second, secondLog);
    await context.close();
    await app.stop();
    server.close();
  });

  // The back-off of the first run and of the control's download, both offline, come on top of
  // the page's own work.
  it("a language model never installed, the network refused: the translation dialog offers its download, names its folder and says it is offline", async () => {
    const font = fileOf("fonts", "font.otf", 16 * 1024, 31);
    const voice = fileOf("kokoro", "voice.onnx", 32 * 1024, 32);
    const model = fileOf("gemma4", "gemma-4-E4B-it-Q4_0.gguf", 96 * 1024, 33);
    const gone = new PackServer([]);
    const nowhere = await gone.listen();
    gone.close();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), nowhere, [
      { id: "fonts", files: [font] },
      { id: "kokoro", files: [voice], purpose: "tts" },
      { id: "gemma4", files: [model], purpose: "llm" },
    ]);
    const models = join(dir, "models");
    writeFile(join(models, "fonts"), font.name, font.body);
    writeFile(join(models, "kokoro"), voice.name, voice.body);
    const app = await startApp({ manifest, models });
    const context = await newContext(browser, { locale: "en-US" });
    const page = await context.newPage();
    const log = watchPage(page);
    const frames = recordFrames(page);
    try {
      await page.goto(app.url);
      await page.getByRole("button", { name: enUS["boot.continue"] }).click({ timeout: 60000 });
      await page.getByRole("button", { name: enUS["start.demo"] }).click();
      await page.locator(".slide-card").waitFor();
      const languages = page.locator(".topbar .lang-bar select");
      await expect.poll(() => languages.isDisabled()).toBe(false);
      await languages.selectOption("add:ja");
      const dialog = page.getByRole("dialog");
      await dialog.getByText(enUS["translate.unavailable"]).waitFor();
      const control = dialog.locator('.pack-get[data-pack="gemma4"]');
      // The place-by-hand text names the pack's folder and its file.
      expect(await control.locator(".pack-get-hand").textContent()).toBe(enUS["pack.get.hand"]);
      expect(await control.locator(".boot-manual-dir code").textContent()).toBe(join(models, "gemma4"));
      expect(await control.locator(".boot-file-name").allTextContents()).toEqual([model.name]);
      // The first run's try is told as it ended, with the control to try again.
      const again = control.getByRole("button", { name: enUS["boot.retry"] });
      await again.waitFor();
      expect(await control.getByRole("alert").locator("p").first().textContent()).toBe(
        `Language model could not be downloaded: ${enUS["error.models.offline"]}`,
      );
      await page.screenshot({ path: artifactPath("pack-get-dialog-en-US.png"), fullPage: true });

      await again.click();
      await expect.poll(() => frames.commands.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "gemma4" }]);
      await control.locator(".pack-get-progress").waitFor();
      // Offline again, after the download's back-off: the true cause, in words.
      const told = control.getByRole("alert");
      await told.waitFor({ timeout: 60000 });
      expect(await told.locator("p").first().textContent()).toBe(`Language model could not be downloaded: ${enUS["error.models.offline"]}`);
      expect(await told.locator(".pack-get-cause").textContent()).toBe(`${model.name} could not be downloaded.`);
      expect(await told.locator(".tech-details pre").textContent()).toContain(`download failed (${nowhere}/gemma4/${model.name})`);
      // Shown where it was asked for: not told a second time beside the chips.
      expect(await page.locator(".pack-notice").count()).toBe(0);
      await expectClean(page, log);
    } finally {
      await context.close();
      await app.stop();
    }
  }, 120000);

  it("a folder a person unpacked by hand with a note in it is kept aside, named on screen, the note in it", async () => {
    const archive = {
      pack: "voicevox-ja",
      name: "open_jtalk_dic_utf_8-1.11.tar.gz",
      body: tarGz([{ name: "open_jtalk_dic_utf_8-1.11/" }, { name: "open_jtalk_dic_utf_8-1.11/sys.dic", body: "dictionary" }]),
      unpack: "open_jtalk_dic_utf_8-1.11",
    };
    const server = new PackServer([archive]);
    const base = await server.listen();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), base, [{ id: "voicevox-ja", files: [archive], purpose: "tts-ja" }]);
    const folder = join(dir, "models", "voicevox-ja");
    writeFile(join(folder, archive.unpack), "sys.dic", Buffer.from("unpacked by hand"));
    writeFile(join(folder, archive.unpack), "notes.txt", Buffer.from("my notes"));
    const app = await startApp({ manifest, models: join(dir, "models") });
    for (const [locale, dict] of [["en-US", enUS], ["ja-JP", jaJP]] as const) {
      const context = await newContext(browser, { locale });
      const page = await context.newPage();
      const log = watchPage(page);
      await page.goto(app.url);
      await page.waitForSelector(".topbar", { timeout: 60000 });
      const note = page.locator(".set-aside");
      await note.waitFor();
      const said = dict["pack.setAside.folder"].replace("{name}", archive.unpack).replace("{aside}", `${archive.unpack}.rejected`);
      const where = locale === "en-US" ? ` ${dict["pack.setAside.in"]}` : dict["pack.setAside.in"];
      expect(await note.locator("li").textContent()).toBe(`${said}${where} ${folder}`);
      await page.screenshot({ path: artifactPath(`set-aside-shell-${locale}.png`) });
      await expectClean(page, log);
      await context.close();
    }
    expect(readFileSync(join(folder, `${archive.unpack}.rejected`, "notes.txt"), "utf8")).toBe("my notes");
    expect(readFileSync(join(folder, `${archive.unpack}.rejected`, "sys.dic"), "utf8")).toBe("unpacked by hand");
    expect(readFileSync(join(folder, archive.unpack, "sys.dic"), "utf8")).toBe("dictionary");
    await app.stop();
    server.close();
  });
});
