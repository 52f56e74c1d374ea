// Calls to the core and event subscriptions through the shell's page-side module.
import { invoke as shellInvoke, listen as shellListen } from "@shell/tavrel-shell.js";
import { normalizeError } from "./errors";

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
export type Listen = <T = unknown>(event: string, handler: (payload: T) => void) => Promise<() => void>;

// Resolves with the command's answer; throws the normalised error record when refused.
export const invoke: Invoke = async <T>(command: string, args: Record<string, unknown> = {}) => {
  try {
    return await shellInvoke<T>(command, args);
  } catch (e) {
    throw normalizeError(e);
  }
};

// Resolves with a function that ends the subscription; rejects when the connection fails.
export const listen: Listen = (event, handler) => shellListen(event, handler);
