// Scripted transport for unit tests: per-command handlers, a call log and pushed events.
import type { Invoke, Listen } from "../../src/transport";

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export function scriptedTransport(handlers: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  let listenDelay: Promise<void> | null = null;
  let listenFails = false;
  const invoke: Invoke = async <T>(cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const handler = handlers[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return (await handler(args)) as T;
  };
  const listen: Listen = async (event, handler) => {
    if (listenDelay) await listenDelay;
    if (listenFails) throw "connection to Tavrel closed";
    const set = listeners.get(event) ?? new Set();
    const entry = handler as (p: unknown) => void;
    set.add(entry);
    listeners.set(event, set);
    return () => set.delete(entry);
  };
  return {
    invoke,
    listen,
    calls,
    handlers,
    emit(event: string, payload: unknown) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
    holdListen(until: Promise<void>) {
      listenDelay = until;
    },
    failListen() {
      listenFails = true;
    },
  };
}

export function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));

export function memoryStorage(): Storage {
  const map = new Map<string, string>();
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, String(v)),
  };
}
