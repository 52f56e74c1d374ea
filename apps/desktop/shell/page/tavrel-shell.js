// The shell's page-side interface: named commands and broadcast events over one
// WebSocket to the core that served this page.

export const FILE_DROP_EVENT = "shell:file-drop";

const CLOSED = "connection to Tavrel closed";

let socket = null;      // the open or opening WebSocket
let opening = null;     // a promise of the open socket
let nextId = 1;
const pending = new Map();    // id -> { resolve, reject }
const listeners = new Map();  // event -> array of handlers

export function isDesktopShell() {
  return true;
}

function ipcUrl() {
  const token = window.location.pathname.split("/")[1] || "";
  return "ws://" + window.location.host + "/" + token + "/__ipc";
}

function onMessage(event) {
  let message;
  try {
    message = JSON.parse(event.data);
  } catch (e) {
    console.error("tavrel-shell: unreadable message", e);
    return;
  }
  if (message === null || typeof message !== "object") return;
  if (typeof message.event === "string") {
    const handlers = (listeners.get(message.event) || []).slice();
    for (const handler of handlers) {
      try {
        handler(message.payload);
      } catch (e) {
        console.error("tavrel-shell: listener of " + message.event + " failed", e);
      }
    }
    return;
  }
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if (Object.prototype.hasOwnProperty.call(message, "ok")) call.resolve(message.ok);
  else call.reject(message.err);
}

function onClose(ws) {
  if (socket !== ws) return;
  socket = null;
  opening = null;
  const calls = [...pending.values()];
  pending.clear();
  for (const call of calls) call.reject(CLOSED);
}

function connect() {
  if (opening) return opening;
  opening = new Promise((resolve, reject) => {
    let ws;
    try {
      ws = new WebSocket(ipcUrl());
    } catch (e) {
      opening = null;
      reject(CLOSED);
      return;
    }
    socket = ws;
    let open = false;
    ws.addEventListener("open", () => {
      open = true;
      resolve(ws);
    });
    ws.addEventListener("message", onMessage);
    ws.addEventListener("close", () => {
      if (!open) reject(CLOSED);
      onClose(ws);
    });
  });
  return opening;
}

export async function invoke(command, args = {}) {
  const ws = await connect();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      ws.send(JSON.stringify({ id, cmd: command, args }));
    } catch (e) {
      pending.delete(id);
      reject(CLOSED);
    }
  });
}

export async function listen(event, handler) {
  await connect();
  const handlers = listeners.get(event) || [];
  const entry = (payload) => handler(payload);
  handlers.push(entry);
  listeners.set(event, handlers);
  return () => {
    const list = listeners.get(event) || [];
    const at = list.indexOf(entry);
    if (at >= 0) list.splice(at, 1);
    if (list.length === 0) listeners.delete(event);
  };
}

// Work the page wants done before the desktop window closes (saves of what was typed). The
// window calls window.__tavrelBeforeClose() and waits a short while for its promise.
const beforeClose = [];

export function onWindowClose(handler) {
  beforeClose.push(handler);
  return () => {
    const at = beforeClose.indexOf(handler);
    if (at >= 0) beforeClose.splice(at, 1);
  };
}

window.__tavrelBeforeClose = async () => {
  await Promise.allSettled(beforeClose.map((handler) => Promise.resolve().then(handler)));
  return true;
};
