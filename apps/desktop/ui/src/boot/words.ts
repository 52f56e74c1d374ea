// What a person reads about a pack: its name, a step, why a download failed and what stands
// in a pack folder by fault.
import type { Translator } from "../i18n";
import type { ModelProgress, ModelStatusView, PackFileView } from "../types";
import type { BootFailure } from "./run";

export function packLabel(t: Translator, id: string): string {
  return t.has(`boot.pack.${id}`) ? t.dyn(`boot.pack.${id}`) : id;
}

// The short name the chips and the controls use.
export function packName(t: Translator, id: string): string {
  return t.has(`models.pack.${id}`) ? t.dyn(`models.pack.${id}`) : packLabel(t, id);
}

export function phaseLabel(t: Translator, phase: string): string {
  return t.has(`boot.phase.${phase}`) ? t.dyn(`boot.phase.${phase}`) : phase;
}

// The sentence of a failure's cause by its code, naming the file (else the pack) it concerns.
// A pack check's other codes have none: E201 (a pack the manifest does not list) and E208
// (cancelled, never a failure).
export const CAUSES: Readonly<Record<string, string>> = {
  E202: "boot.cause.checksum",
  E205: "boot.cause.download",
  E206: "boot.cause.space",
  E207: "boot.cause.busy",
  E209: "boot.cause.io",
  E210: "boot.cause.rejected",
  E211: "boot.cause.archive",
};

// Codes no retry can mend: the archive the list of model files names is not the expected one.
export const BEYOND_RETRY: readonly string[] = ["E211"];

// "16,467,736 bytes": every UI language groups digits by three with commas.
export function byteCount(t: Translator, n: number): string {
  const whole = Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
  return t.plural("boot.bytes", whole, { n: whole.toLocaleString("en-US") });
}

export function failureCause(t: Translator, failure: BootFailure, event: ModelProgress | undefined): string | null {
  const key = CAUSES[failure.code];
  if (!key) return null;
  const file = event?.file || (failure.pack ? packLabel(t, failure.pack) : "");
  if (key !== "boot.cause.rejected") return t.dyn(key, { file });
  return t.dyn(key, {
    file,
    size: byteCount(t, event?.rejected_bytes ?? 0),
    expected: byteCount(t, event?.file_total ?? 0),
    aside: event?.rejected_as ?? `${file}.rejected`,
  });
}

// The failure a pack's last download ended with, from its final event; null when it did not fail.
export function eventFailure(event: ModelProgress | undefined): { failure: BootFailure; message_key: string } | null {
  if (!event || event.phase !== "failed") return null;
  const record = event.error ?? { code: "E000", message_key: "error.models.failed", detail: "" };
  return { failure: { code: record.code, detail: record.detail ?? "", pack: event.id }, message_key: record.message_key };
}

// The files of a pack that placing by hand mends: missing, cut short, or set aside for not
// matching. Files present but not checked yet, and files in place, are not at fault.
export function filesAtFault(pack: ModelStatusView): PackFileView[] {
  return (pack.files ?? []).filter((f) => f.state === "missing" || f.state === "partial" || f.state === "rejected");
}

// Sentences run together as each language writes them: a blank after a Latin full stop, none
// after an ideographic one.
export function sentences(parts: readonly string[]): string {
  let out = "";
  for (const part of parts) {
    if (!part) continue;
    out += out && !/[。！？：]$/.test(out) ? ` ${part}` : part;
  }
  return out;
}
