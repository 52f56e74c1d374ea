// A loopback stand-in for the shell's server for benchmarks: serves the built page under
// /<token>/ with the shell's policy and answers its WebSocket over a real socket, so the
// page's time is measured without the browser automation's message routing.
import { createHash, randomBytes } from "node:crypto";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo, Socket } from "node:net";
import { extname, join, normalize, sep } from "node:path";
import { CSP_TEMPLATE, type Handler } from "../tests/e2e/support/double";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};
const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function frame(text: string): Buffer {
  const body = Buffer.from(text, "utf8");
  let head: Buffer;
  if (body.length < 126) head = Buffer.from([0x81, body.length]);
  else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

// Splits the client's masked frames off the buffer; answers the texts and what is left.
function readFrames(buffer: Buffer): { texts: string[]; rest: Buffer; closed: boolean } {
  const texts: string[] = [];
  let at = 0;
  let closed = false;
  while (buffer.length - at >= 2) {
    const opcode = buffer[at] & 0x0f;
    let length = buffer[at + 1] & 0x7f;
    let head = 2;
    if (length === 126) {
      if (buffer.length - at < 4) break;
      length = buffer.readUInt16BE(at + 2);
      head = 4;
    } else if (length === 127) {
      if (buffer.length - at < 10) break;
      length = Number(buffer.readBigUInt64BE(at + 2));
      head = 10;
    }
    if (buffer.length - at < head + 4 + length) break;
    const mask = buffer.subarray(at + head, at + head + 4);
    const data = Buffer.from(buffer.subarray(at + head + 4, at + head + 4 + length));
    for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3];
    if (opcode === 0x1) texts.push(data.toString("utf8"));
    if (opcode === 0x8) closed = true;
    at += head + 4 + length;
  }
  return { texts, rest: buffer.subarray(at), closed };
}

export interface BenchServer {
  url: string;
  on(cmd: string, handler: Handler): void;
  close(): Promise<void>;
}

export async function startBenchServer(dist: string, pageDir: string): Promise<BenchServer> {
  const token = randomBytes(16).toString("hex");
  const handlers = new Map<string, Handler>();
  const sockets = new Set<Socket>();
  const find = (name: string) => {
    for (const root of [dist, pageDir]) {
      const file = normalize(join(root, name));
      if (file.startsWith(normalize(root) + sep) && existsSync(file) && statSync(file).isFile()) return file;
    }
    return null;
  };
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const file = path.startsWith(`/${token}/`) ? find(decodeURIComponent(path.slice(token.length + 2)) || "index.html") : null;
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "content-type": type, "cache-control": "no-store" };
    let body: Buffer = readFileSync(file);
    if (type.startsWith("text/html")) {
      const nonce = randomBytes(16).toString("base64");
      body = Buffer.from(body.toString("utf8").split("__TVRL_CSP_NONCE__").join(nonce));
      headers["content-security-policy"] = CSP_TEMPLATE.replace("{nonce}", nonce);
    }
    res.writeHead(200, headers).end(body);
  });
  server.on("upgrade", (req, socket: Socket) => {
    const key = req.headers["sec-websocket-key"];
    if (req.url !== `/${token}/__ipc` || typeof key !== "string") {
      socket.destroy();
      return;
    }
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    const accept = createHash("sha1").update(key + WS_GUID).digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let pending = Buffer.alloc(0);
    socket.on("data", (chunk: Buffer) => {
      const { texts, rest, closed } = readFrames(Buffer.concat([pending, chunk]));
      pending = rest;
      for (const text of texts) void answer(socket, text);
      if (closed) socket.end();
    });
  });
  const answer = async (socket: Socket, text: string) => {
    let request: { id: number; cmd: string; args?: Record<string, unknown> };
    try {
      request = JSON.parse(text);
    } catch {
      return;
    }
    const handler = handlers.get(request.cmd);
    let reply: unknown;
    if (!handler) reply = { id: request.id, err: `Command ${request.cmd} not found` };
    else {
      try {
        const ok = await handler(request.args ?? {});
        reply = { id: request.id, ok: ok === undefined ? null : ok };
      } catch (e) {
        reply = { id: request.id, err: e instanceof Error ? e.message : e };
      }
    }
    if (!socket.destroyed) socket.write(frame(JSON.stringify(reply)));
  };
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    url: `http://127.0.0.1:${port}/${token}/`,
    on: (cmd, handler) => void handlers.set(cmd, handler),
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}
