// Debian's Chromium through playwright-core, with the page checks every browser test ends with.
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll } from "vitest";

export const CHROMIUM = process.env.TVRL_CHROMIUM ?? "/usr/bin/chromium";

export async function launch(): Promise<Browser> {
  const args = [
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
    "--autoplay-policy=no-user-gesture-required",
  ];
  if (typeof process.getuid === "function" && process.getuid() === 0) args.unshift("--no-sandbox");
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// The browser of a test file: launched before its tests and closed after them.
export function useBrowser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error("the browser was not launched");
    return browser;
  };
}

// A fresh context (its own profile) recording policy violations and uncaught errors.
export async function newContext(browser: Browser, options: BrowserContextOptions = {}): Promise<BrowserContext> {
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 }, ...options });
  await context.addInitScript(() => {
    const w = window as unknown as { __violations: string[] };
    w.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      w.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return context;
}

export interface PageLog {
  errors: string[];
}

// Console errors and uncaught exceptions of the page.
export function watchPage(page: Page): PageLog {
  const log: PageLog = { errors: [] };
  page.on("console", (m) => {
    if (m.type() === "error") log.errors.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => log.errors.push(`uncaught: ${e.message}`));
  return log;
}

// Fails when the page saw a policy violation or an error.
export async function expectClean(page: Page, log: PageLog): Promise<void> {
  const violations = await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations ?? []);
  const problems = [...violations.map((v) => `policy violation: ${v}`), ...log.errors];
  if (problems.length) throw new Error(`the page was not clean:\n${problems.join("\n")}`);
}

export function artifactPath(name: string): string {
  const dir = process.env.TVRL_UI_ARTIFACTS ?? join(process.cwd(), "..", "..", "..", "build", "ui-artifacts");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

export interface Frames {
  commands: { cmd: string; args: unknown }[];
  events: { event: string; payload: unknown }[];
}

// Records the page's WebSocket frames: the commands it sent and the events it received.
export function recordFrames(page: Page): Frames {
  const frames: Frames = { commands: [], events: [] };
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.cmd === "string") frames.commands.push({ cmd: m.cmd, args: m.args });
      } catch {
        /* not ours */
      }
    });
    ws.on("framereceived", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.event === "string") frames.events.push({ event: m.event, payload: m.payload });
      } catch {
        /* not ours */
      }
    });
  });
  return frames;
}

// A page of a fresh en-US context for the real shell, its errors and WebSocket frames recorded.
export async function shellPage(browser: Browser): Promise<{ context: BrowserContext; page: Page; log: PageLog; frames: Frames }> {
  const context = await newContext(browser, { locale: "en-US" });
  const page = await context.newPage();
  return { context, page, log: watchPage(page), frames: recordFrames(page) };
}

type Answer = { ok?: unknown; err?: unknown };
type Commands = { ws: WebSocket; next: number; pending: Map<number, (answer: Answer) => void> };

// Commands to the real shell over a socket of their own, opened in `page` (a page at the
// application's address, whose origin the shell asks of every socket) beside the page's own: what
// another window sends. A call answers the command's result; an error answer rejects with its record.
export async function shellCommands(page: Page): Promise<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>> {
  await page.evaluate(() => new Promise<void>((resolve, reject) => {
    const token = location.pathname.split("/")[1];
    const ws = new WebSocket(`ws://${location.host}/${token}/__ipc`);
    const commands: Commands = { ws, next: 0, pending: new Map() };
    ws.addEventListener("open", () => {
      (window as unknown as { __commands: Commands }).__commands = commands;
      resolve();
    });
    ws.addEventListener("message", (e) => {
      const m = JSON.parse(String(e.data)) as Answer & { id?: number };
      if (typeof m.id !== "number") return;
      commands.pending.get(m.id)?.(m);
      commands.pending.delete(m.id);
    });
    ws.addEventListener("close", () => {
      reject(new Error("the shell closed the socket"));
      for (const answer of commands.pending.values()) answer({ err: "the shell closed the socket" });
      commands.pending.clear();
    });
  }));
  return async (cmd, args = {}) => {
    const answer = await page.evaluate(([cmd, args]) => new Promise<Answer>((resolve) => {
      const commands = (window as unknown as { __commands: Commands }).__commands;
      const id = ++commands.next;
      commands.pending.set(id, resolve);
      commands.ws.send(JSON.stringify({ id, cmd, args }));
    }), [cmd, args] as const);
    if ("err" in answer) throw new Error(`${cmd} failed: ${JSON.stringify(answer.err)}`);
    return answer.ok;
  };
}
