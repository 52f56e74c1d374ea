// The one error record of the page and the normalisation of every failure into it.
import { ContractError } from "@page/contract.js";

export { ContractError };

export interface Diagnostic {
  code?: string;
  severity?: string;
  message?: string;
  line?: number | null;
  slide?: number | null;
  path?: string | null;
  [extra: string]: unknown;
}

export interface ErrorRecord {
  code: string;
  message_key: string;
  detail?: string;
  diagnostics?: Diagnostic[];
  // Values the message's text names ("folder"), when it names any.
  params?: Record<string, string>;
  [extra: string]: unknown;
}

function isRecord(value: unknown): value is ErrorRecord {
  return typeof value === "object" && value !== null && "code" in value && "message_key" in value;
}

// A record is kept as it is; a contract failure becomes a render failure; anything
// else becomes "E000" with its message (or text form) as detail.
export function normalizeError(value: unknown): ErrorRecord {
  if (isRecord(value)) return value;
  if (value instanceof ContractError) {
    return { code: String(value.code), message_key: "error.render.failed", detail: value.message };
  }
  const detail = value instanceof Error ? value.message : String(value);
  return { code: "E000", message_key: "error.unknown", detail };
}
