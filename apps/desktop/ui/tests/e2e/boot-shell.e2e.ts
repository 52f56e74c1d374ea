// The first-run download against the real shell: ready packs, a real download, failure and retry,
// files placed by hand that are not the expected ones.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp } from "./support/app";
import { artifactPath, expectClean, launch, newContext, recordFrames, watchPage } from "./support/browser";
import { tempDir } from "./support/fixtures";
import { fileOf, PackServer, sha256, writeFile, writeManifest } from "./support/packs";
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
    expect(frames.commands.map((c) => c.cmd).filter((c) => c.startsWith("models_"))).toEqual(["models_status", "models_status"]);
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
    server.bytesPerTick = 96 * 1024;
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
    await expect.poll(() => page.locator(".boot-figures").textContent(), { timeout: 20000 }).toMatch(/ MB \/ 3\.0 MB .*\/s · /);
    expect(await page.locator(".boot-live-percent").textContent()).toMatch(/^\d+%$/);
    await page.waitForSelector(".topbar", { timeout: 60000 });
    expect(await page.locator(".chips .chip-ready").count()).toBe(2);
    // The present file is verified by the core without a request.
    expect(server.requests.filter((r) => r.startsWith("/fonts/"))).toEqual([]);
    const downloads = frames.commands.filter((c) => c.cmd === "models_download").map((c) => c.args);
    expect(downloads).toEqual([{ id: "fonts" }, { id: "kokoro" }]);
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
    expect(await page.locator(".boot-overall > .boot-row-head").textContent()).toContain("56.0 KB / 80.0 KB · 70%");
    await page.screenshot({ path: artifactPath("boot-failed-shell-en-US.png") });
    expect(frames.commands.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "fonts" }, { id: "kokoro" }]);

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
    await page.keyboard.press("Enter");
    await page.waitForSelector(".topbar", { timeout: 60000 });
    expect(frames.commands.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "kokoro" }]);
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
    expect(await listed.locator(".boot-file-size").textContent()).toBe("48.0 KB · missing");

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
    expect(await listed.locator(".boot-file-size").textContent()).toBe("48.0 KB · did not match; set aside");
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

  it("a voice archive that is not the expected archive says so, names it and what to do, and stays (English and Japanese)", async () => {
    const name = "open_jtalk_dic_utf_8-1.11.tar.gz";
    // Its digest is the manifest's, but it is no tar at all.
    const archive = { ...fileOf("voicevox-ja", name, 20 * 1024, 12), unpack: "open_jtalk_dic_utf_8-1.11" };
    const gone = new PackServer([]);
    const nowhere = await gone.listen();
    gone.close();
    const dir = tempDir("tavrel-packs-");
    const manifest = writeManifest(join(dir, "manifest.json"), nowhere, [{ id: "voicevox-ja", files: [archive] }]);
    const folder = join(dir, "models", "voicevox-ja");
    writeFile(folder, name, archive.body);
    const app = await startApp({ manifest, models: join(dir, "models") });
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
      expect((await page.locator(".boot-error > p").allTextContents()).join("\n")).not.toContain(c.dict["boot.cause.io"]);
      expect(await page.locator(".boot-error .tech-details pre").textContent()).toMatch(
        /^E211 error\.models\.archive\nopen_jtalk_dic_utf_8-1\.11\.tar\.gz is not the expected archive: /,
      );
      expect(readFileSync(join(folder, name))).toEqual(archive.body);
      expect(existsSync(join(folder, "open_jtalk_dic_utf_8-1.11"))).toBe(false);
      await expectClean(page, log);
      await context.close();
    }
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
    expect(await listed.locator(".boot-file-size").textContent()).toBe("96.0 KB · missing");
    expect(await listed.locator(".boot-url").textContent()).toBe(`${nowhere}/gemma4/model.gguf`);
    // The placed files were checked without a request.
    expect(served.requests).toEqual([]);
    const go = page.getByRole("button", { name: "Continue without the language model" });
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Continue without the language model");
    await page.screenshot({ path: artifactPath("boot-offline-shell-en-US.png"), fullPage: true });
    await go.click();
    await page.waitForSelector(".topbar");
    expect(await page.locator('.chips .chip[data-pack="gemma4"] .chip-state').textContent()).toBe("missing");
    expect(await page.locator(".chips .chip-ready").count()).toBe(2);
    await expectClean(page, log);
    await context.close();
    await app.stop();
    served.close();
  });
});
