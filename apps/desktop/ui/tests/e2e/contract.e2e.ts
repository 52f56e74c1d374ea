// One script through the real shell and through the double, so the double cannot drift.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startApp, type App } from "./support/app";
import { expectClean, launch, newContext, watchPage } from "./support/browser";
import { Rejection, startDouble } from "./support/double";

interface Outcome {
  appInfo: boolean;
  wrongName: unknown;
  events: { phase: string; id: string }[];
  download: unknown;
}

// Runs in the page through the tavrel-shell.js that both transports serve. Passed as text:
// the test runner rewrites dynamic imports inside functions it transforms.
const SCRIPT = `(async () => {
  const shell = await import(new URL("tavrel-shell.js", location.href).href);
  const out = { appInfo: false, wrongName: null, events: [], download: null };
  out.appInfo = (await shell.invoke("app_info", {})) !== undefined;
  try {
    await shell.invoke("ir_Get", {});
  } catch (e) {
    out.wrongName = e;
  }
  const stop = await shell.listen("models:progress", (p) => out.events.push({ phase: p.phase, id: p.id }));
  try {
    await shell.invoke("models_download", { id: "nope" });
  } catch (e) {
    out.download = { code: e.code, message_key: e.message_key };
  }
  // The refused download's "failed" progress may follow its answer.
  const deadline = Date.now() + 30000;
  while (!out.events.some((e) => e.phase === "failed") && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 10));
  }
  stop();
  return out;
})()`;

async function script(page: Page): Promise<Outcome> {
  return (await page.evaluate(SCRIPT)) as Outcome;
}

const withoutNonce = (policy: string | undefined) => (policy ?? "").replace(/'nonce-[^']*'/, "'nonce-*'");

let browser: Browser;
let app: App;
beforeAll(async () => {
  browser = await launch();
  app = await startApp();
});
afterAll(async () => {
  await browser?.close();
  await app?.stop();
});

describe("transport contract", () => {
  it("the real shell and the double answer the same script with the same policy", async () => {
    const expected = {
      appInfo: true,
      wrongName: "Command ir_Get not found",
      events: [{ phase: "failed", id: "nope" }],
      download: { code: "E201", message_key: "error.models.failed" },
    };

    const realContext = await newContext(browser);
    const realPage = await realContext.newPage();
    const realLog = watchPage(realPage);
    const realResponse = await realPage.goto(app.url);
    const real = await script(realPage);
    expect(real).toEqual(expected);
    await expectClean(realPage, realLog);

    const doubleContext = await newContext(browser);
    const double = await startDouble(doubleContext);
    double.on("models_status", () => []);
    double.on("app_info", () => ({ name: "Tavrel", version: "1.1.0" }));
    double.on("models_download", (args) => {
      double.emit("models:progress", {
        id: args.id, file: "", phase: "failed", done: 0, total: 0, file_done: 0, file_total: 0,
        bytes_per_sec: 0, eta_secs: null, state: "missing",
      });
      throw new Rejection({ code: "E201", message_key: "error.models.failed", detail: "unknown model pack nope" });
    });
    const doublePage = await doubleContext.newPage();
    const doubleLog = watchPage(doublePage);
    const doubleResponse = await doublePage.goto(double.url);
    expect(await script(doublePage)).toEqual(expected);
    await expectClean(doublePage, doubleLog);

    const realPolicy = realResponse!.headers()["content-security-policy"];
    const doublePolicy = doubleResponse!.headers()["content-security-policy"];
    expect(realPolicy).toMatch(/'nonce-[A-Za-z0-9+/=]+'/);
    expect(withoutNonce(doublePolicy)).toBe(withoutNonce(realPolicy));
    expect(doubleResponse!.headers()["x-content-type-options"]).toBe(realResponse!.headers()["x-content-type-options"]);
    await realContext.close();
    await doubleContext.close();
  });
});
