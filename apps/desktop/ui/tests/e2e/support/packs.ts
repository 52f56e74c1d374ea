// Small model packs for the boot tests: a test manifest of small files (already present or
// served by a loopback server that can be slowed, paused and made to fail).
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

export interface PackFile {
  pack: string;
  name: string;
  body: Buffer;
  unpack?: string; // for an archive: the top-level folder it must hold
}

export function fileOf(pack: string, name: string, size: number, seed: number): PackFile {
  const body = Buffer.alloc(size);
  for (let i = 0; i < size; i++) body[i] = (i * 31 + seed * 7) & 0xff;
  return { pack, name, body };
}

export const sha256 = (b: Buffer) => createHash("sha256").update(b).digest("hex");

// Serves the files at /<pack>/<name>. `fail(pack)` refuses that pack's files with 403, a
// status the core does not retry; `bytesPerTick` slows the body down (up to a hold);
// `hold(pack, bytes)` stops a body after that many bytes until released. Stops by itself after `lifetimeMs`.
export class PackServer {
  private server: Server;
  private failing = new Set<string>();
  private holds = new Map<string, { at: number; gate: Promise<void>; open: () => void; reached: boolean }>();
  bytesPerTick = 0; // 0: send at once
  tickMs = 50;
  requests: string[] = [];

  constructor(private files: PackFile[], lifetimeMs = 180000) {
    this.server = createServer((req, res) => this.serve(req.url ?? "", res));
    setTimeout(() => this.close(), lifetimeMs).unref();
  }

  async listen(): Promise<string> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", r));
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  fail(pack: string, on = true) {
    if (on) this.failing.add(pack);
    else this.failing.delete(pack);
  }

  close() {
    for (const h of this.holds.values()) h.open();
    this.server.closeAllConnections();
    this.server.close();
  }

  // Holds the pack's next body after `bytes` bytes. `release()` sends the rest; with `fail`
  // the pack is refused from then on and the held connection is cut, as a network that went
  // away. `reached()` tells whether a body stopped there.
  hold(pack: string, bytes: number): { reached(): boolean; release(fail?: boolean): void } {
    let open = () => {};
    const gate = new Promise<void>((r) => (open = r));
    const held = { at: bytes, gate, open, reached: false };
    this.holds.set(pack, held);
    return {
      reached: () => held.reached,
      release: (fail = false) => {
        if (fail) this.fail(pack);
        this.holds.delete(pack);
        held.open();
      },
    };
  }

  private serve(url: string, res: ServerResponse) {
    this.requests.push(url);
    const file = this.files.find((f) => `/${f.pack}/${f.name}` === url.split("?")[0]);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    if (this.failing.has(file.pack)) {
      res.writeHead(403).end("refused");
      return;
    }
    res.writeHead(200, { "content-length": String(file.body.length), "content-type": "application/octet-stream" });
    const held = this.holds.get(file.pack);
    this.send(res, file.body, held ? held.at : file.body.length, () => {
      if (!held) {
        res.end();
        return;
      }
      held.reached = true;
      void held.gate.then(() => {
        if (this.failing.has(file.pack)) res.destroy();
        else res.end(file.body.subarray(held.at));
      });
    });
  }

  // Writes body[0, to) at `bytesPerTick` a tick (at once when 0), then calls `done`.
  private send(res: ServerResponse, body: Buffer, to: number, done: () => void) {
    if (!this.bytesPerTick) {
      res.write(body.subarray(0, to));
      done();
      return;
    }
    let at = 0;
    const step = () => {
      if (res.destroyed) return;
      const next = Math.min(to, at + this.bytesPerTick);
      res.write(body.subarray(at, next));
      at = next;
      if (at >= to) done();
      else setTimeout(step, this.tickMs);
    };
    step();
  }
}

export function writeFile(dir: string, name: string, body: Buffer) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, name), body);
}

export interface TestPack {
  id: string;
  files: PackFile[];
  purpose?: string; // the id when not given
  source?: string; // where its files come from instead of `server`
}

// Writes a manifest of the given packs whose files come from `server`; answers its path.
export function writeManifest(path: string, server: string, packs: TestPack[]): string {
  const doc = {
    schema: 1,
    packs: packs.map((p) => ({
      id: p.id,
      dir: p.id,
      version: "test-1",
      purpose: p.purpose ?? p.id,
      license: "test",
      source: "test files",
      files: p.files.map((f) => ({
        name: f.name,
        bytes: f.body.length,
        sha256: sha256(f.body),
        urls: [`${p.source ?? server}/${f.pack}/${f.name}`],
        ...(f.unpack ? { unpack: f.unpack } : {}),
      })),
    })),
  };
  writeFileSync(path, JSON.stringify(doc, null, 1));
  return path;
}

// A gzip-compressed tar archive (ustar) of folders (names ending in "/") and files.
export function tarGz(entries: { name: string; body?: string }[]): Buffer {
  const blocks: Buffer[] = [];
  for (const e of entries) {
    const folder = e.name.endsWith("/");
    const body = Buffer.from(folder ? "" : e.body ?? "");
    const head = Buffer.alloc(512);
    const put = (text: string, at: number, width: number) => head.write(text.slice(0, width), at, "ascii");
    const octal = (n: number, width: number) => n.toString(8).padStart(width - 1, "0");
    put(e.name, 0, 100);
    put(octal(folder ? 0o755 : 0o644, 8), 100, 8);
    put(octal(0, 8), 108, 8);
    put(octal(0, 8), 116, 8);
    put(octal(body.length, 12), 124, 12);
    put(octal(1700000000, 12), 136, 12);
    head.fill(" ", 148, 156);
    put(folder ? "5" : "0", 156, 1);
    put("ustar\0", 257, 6);
    put("00", 263, 2);
    let sum = 0;
    for (const b of head) sum += b;
    put(`${octal(sum, 7)}\0`, 148, 8);
    blocks.push(head, body, Buffer.alloc((512 - (body.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return gzipSync(Buffer.concat(blocks));
}

// Takes the Japanese voice out of a models folder and its manifest (voicedModels): its folder
// removed and its files' addresses on a port nothing listens on. Answers the pack's entry.
export async function withoutJaVoice(voiced: { models: string; manifest: string }): Promise<{ dir: string }> {
  const gone = new PackServer([]);
  const nowhere = await gone.listen();
  gone.close();
  const manifest = JSON.parse(readFileSync(voiced.manifest, "utf8"));
  const ja = manifest.packs.find((p: { id: string }) => p.id === "voicevox-ja");
  for (const f of ja.files) f.urls = [`${nowhere}/voicevox-ja/${f.name}`];
  writeFileSync(voiced.manifest, JSON.stringify(manifest, null, 1));
  rmSync(join(voiced.models, ja.dir), { recursive: true, force: true });
  return ja;
}
