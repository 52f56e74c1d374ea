// Starts the built `tavrel` headless on a free port with its own home and model folders,
// reads the address it prints, and stops it with SIGTERM expecting exit code 0.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const TAVREL = process.env.TVRL_TAVREL_EXE ?? "";

export interface AppOptions {
  models?: string; // a models folder; default: every pack of the manifest made ready
  manifest?: string; // TVRL_MODELS_MANIFEST
  fonts?: string; // TVRL_FONTS_DIR
  env?: Record<string, string>;
  args?: string[];
}

export interface App {
  url: string; // http://127.0.0.1:PORT/<token>/
  origin: string;
  pid: number;
  home: string;
  models: string;
  stderr(): string;
  stop(): Promise<void>;
}

// Makes `dir` a models folder whose packs read as ready (all, or the ids given).
export function readyModels(dir: string, ids: string[] = [], manifest?: string): void {
  const tool = process.env.TVRL_MODELS_FIXTURE;
  if (!tool) throw new Error("TVRL_MODELS_FIXTURE is not set");
  const env = { ...process.env };
  if (manifest) env.TVRL_MODELS_MANIFEST = manifest;
  const made = spawnSync(tool, [dir, ...ids], { env, encoding: "utf8" });
  if (made.status !== 0) throw new Error(`models fixture failed: ${made.stderr}`);
}

export async function startApp(options: AppOptions = {}): Promise<App> {
  if (!TAVREL) throw new Error("TVRL_TAVREL_EXE is not set");
  const home = mkdtempSync(join(tmpdir(), "tavrel-ui-e2e-"));
  const models = options.models ?? join(home, "models");
  mkdirSync(models, { recursive: true });
  if (!options.models) readyModels(models, [], options.manifest);
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (v !== undefined && k !== "DISPLAY" && k !== "WAYLAND_DISPLAY") env[k] = v;
  }
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    TVRL_SHELL_PORT: "0",
    TVRL_MODELS: models,
    TVRL_FONTS_DIR: options.fonts ?? join(home, "fonts"),
    ...(options.manifest ? { TVRL_MODELS_MANIFEST: options.manifest } : {}),
    ...options.env,
  });
  const child: ChildProcess = spawn(TAVREL, options.args ?? [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  let out = "";
  child.stderr!.setEncoding("utf8").on("data", (d: string) => (err += d));
  const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));

  const url = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`tavrel printed no address in 30 s; stderr:\n${err}`)), 30000);
    child.stdout!.setEncoding("utf8").on("data", (d: string) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\/[A-Za-z0-9_-]+\//.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`tavrel exited (${code}) before printing its address; stderr:\n${err}`));
    });
  });

  return {
    url,
    origin: new URL(url).origin,
    pid: child.pid ?? -1,
    home,
    models,
    stderr: () => err,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      const code = await Promise.race([exited, new Promise<"timeout">((r) => setTimeout(() => r("timeout"), 15000))]);
      if (code === "timeout") {
        child.kill("SIGKILL");
        await exited;
      }
      rmSync(home, { recursive: true, force: true });
      if (code !== 0) throw new Error(`tavrel ended with ${code}; stderr:\n${err}`);
    },
  };
}
