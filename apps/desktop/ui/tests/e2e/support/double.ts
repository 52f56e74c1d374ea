// The transport double: serves the shell's page folder overlaid by the built UI under
// /<token>/ with the shell's policy headers, and answers the page's WebSocket in the shell's
// messages with per-test handlers, pushed events and a log of every request.
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, sep } from "node:path";
import type { Browser, BrowserContext, BrowserContextOptions, WebSocketRoute } from "playwright-core";
import { newContext, watchPage } from "./browser";
import { firstRunCore } from "./firstrun";

// The policy the shell sends with every HTML response; "{nonce}" is the response's nonce.
export const CSP_TEMPLATE =
  "default-src 'none'; script-src 'self'; style-src 'self' 'nonce-{nonce}'; " +
  "img-src 'self' data:; media-src data:; font-src 'self'; connect-src 'self'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const NONCE_PLACEHOLDER = "__TVRL_CSP_NONCE__";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".ts": "text/plain; charset=utf-8",
};

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

// Thrown by a handler to reject with exactly this value (a record or a plain text).
export class Rejection {
  constructor(readonly value: unknown) {}
}

export interface DoubleRequest {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export interface Double {
  url: string;
  token: string;
  requests: DoubleRequest[];
  on(cmd: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
  lastHeaders: () => Record<string, string> | null;
  close(): void;
}

function folders(): string[] {
  const page = process.env.TVRL_SHELL_PAGE_DIR;
  const dist = process.env.TVRL_UI_DIST;
  if (!page || !dist) throw new Error("TVRL_SHELL_PAGE_DIR and TVRL_UI_DIST must name the shell page and the UI build");
  return [dist, page]; // the UI's files win over the shell's own page
}

function findAsset(name: string): string | null {
  for (const root of folders()) {
    const file = normalize(join(root, name));
    if (!file.startsWith(normalize(root) + sep)) return null;
    if (existsSync(file) && statSync(file).isFile()) return file;
  }
  return null;
}

export async function startDouble(context: BrowserContext, port = 38000 + Math.floor(Math.random() * 2000)): Promise<Double> {
  const token = randomBytes(16).toString("hex");
  const origin = `http://127.0.0.1:${port}`;
  const handlers = new Map<string, Handler>();
  const requests: DoubleRequest[] = [];
  const sockets = new Set<WebSocketRoute>();
  let headers: Record<string, string> | null = null;

  await context.route(`${origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const prefix = `/${token}/`;
    if (!path.startsWith(prefix)) return route.fulfill({ status: 404, body: "" });
    const name = decodeURIComponent(path.slice(prefix.length)) || "index.html";
    const file = findAsset(name);
    if (!file) return route.fulfill({ status: 404, body: "" });
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const out: Record<string, string> = {
      "content-type": type,
      "cache-control": "no-store",
      "x-content-type-options": "nosniff",
      "referrer-policy": "no-referrer",
      "cross-origin-resource-policy": "same-origin",
    };
    let body: Buffer = readFileSync(file);
    if (type.startsWith("text/html")) {
      const nonce = randomBytes(16).toString("base64");
      body = Buffer.from(body.toString("utf8").split(NONCE_PLACEHOLDER).join(nonce));
      out["content-security-policy"] = CSP_TEMPLATE.replace("{nonce}", nonce);
      headers = out;
    }
    return route.fulfill({ status: 200, headers: out, body });
  });

  await context.routeWebSocket(`ws://127.0.0.1:${port}/${token}/__ipc`, (ws) => {
    sockets.add(ws);
    ws.onClose(() => sockets.delete(ws));
    ws.onMessage(async (message) => {
      let request: DoubleRequest;
      try {
        request = JSON.parse(String(message));
      } catch {
        return;
      }
      requests.push(request);
      const handler = handlers.get(request.cmd);
      if (!handler) {
        ws.send(JSON.stringify({ id: request.id, err: `Command ${request.cmd} not found` }));
        return;
      }
      try {
        const ok = await handler(request.args ?? {});
        ws.send(JSON.stringify({ id: request.id, ok: ok === undefined ? null : ok }));
      } catch (e) {
        const err = e instanceof Rejection ? e.value : e instanceof Error ? e.message : e;
        ws.send(JSON.stringify({ id: request.id, err }));
      }
    });
  });

  const emit = (event: string, payload: unknown) => {
    for (const ws of sockets) ws.send(JSON.stringify({ event, payload }));
  };
  // The core's first run over the test's models_status and models_download, logged as the
  // core's own calls (id 0).
  const local = async (cmd: string, args: Record<string, unknown>) => {
    requests.push({ id: 0, cmd, args });
    const handler = handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    try {
      return await handler(args);
    } catch (e) {
      throw e instanceof Rejection ? e.value : e;
    }
  };
  const core = firstRunCore({
    status: () => local("models_status", {}),
    download: (id) => local("models_download", { id }),
    emit,
  });
  handlers.set("models_first_status", core.models_first_status);
  handlers.set("models_first_run", core.models_first_run);

  return {
    url: `${origin}/${token}/`,
    token,
    requests,
    on: (cmd, handler) => void handlers.set(cmd, handler),
    emit,
    lastHeaders: () => headers,
    close() {
      for (const ws of sockets) ws.close();
    },
  };
}

// A double whose packs are ready and whose demo project answers, as the shell does without
// update settings (update_check is refused).
export async function readyDouble(context: BrowserContext): Promise<Double> {
  const double = await startDouble(context);
  double.on("models_status", () =>
    ["fonts", "kokoro", "voicevox-ja", "gemma4"].map((id) => ({ id, purpose: id, state: "ready", bytes_present: 10, bytes_total: 10 })),
  );
  double.on("ir_get", (args) => ({
    project_id: args.project_id, project_name: args.project_id === "demo" ? "Demo deck" : "Deck", story_md: "", storyboard_yaml: "",
    diagnostics: [], notices: [], active_lang: "en", languages: [], languages_rev: 1,
    slides: [{
      slide: 1, title: "One", body: "Hello [focus: a]", has_section: true, section_hash: "h1", spoken_text: "Hello", lang: "en",
      needs_translation: false, elements: [], actions: [], diagnostics: [], transition_explicit: false,
      motion: { override: null, effective: null, highlight: null, source: "auto", can_focus: false },
      transition: { effect: "fade_cross", duration_ms: 700 },
    }],
  }));
  double.on("demo_thumbnails", () => []);
  double.on("project_thumbnails", () => []);
  double.on("update_check", () => {
    throw new Rejection({ code: "E703", message_key: "error.update.failed", detail: "updates are not configured" });
  });
  double.on("ui_environment", () => ({ sandboxed: false, default_output_dir: "" }));
  return double;
}

// A page of a fresh en-US context served by a ready double, its errors recorded.
export async function doublePage(browser: Browser, options: BrowserContextOptions = {}) {
  const context = await newContext(browser, { locale: "en-US", ...options });
  const double = await readyDouble(context);
  const page = await context.newPage();
  return { context, double, page, log: watchPage(page) };
}
