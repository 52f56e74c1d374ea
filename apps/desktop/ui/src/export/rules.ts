// Export rules: the default output path, the exportable slides, the export button's state and
// how a failed export is shown.
import type { ErrorRecord } from "../errors";
import type { Translator } from "../i18n";
import type { ExportFailure, Generation, State } from "../store/context";
import type { IrSnapshot, ProjectView } from "../types";

const SEP = /[/\\]/;

// The folder part of a path: before the last separator, trailing separators removed; the root
// "/" or a drive root "C:\" kept whole; empty without a separator.
export function folderOf(path: string): string {
  const last = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (last < 0) return "";
  if (last === 2 && /^[A-Za-z]:/.test(path)) return path.slice(0, 3);
  const folder = path.slice(0, last).replace(/[/\\]+$/, "");
  return folder === "" ? path[0] : folder;
}

// The video next to the project folder, named after the project ("output" when unnamed).
export function defaultOutputPath(projectPath: string, name: string): string {
  const path = projectPath.trim();
  const folder = folderOf(path);
  const sep = path.includes("\\") && !path.includes("/") ? "\\" : "/";
  const file = (name.trim() || "output") + ".mp4";
  if (folder === "") return file;
  return SEP.test(folder[folder.length - 1]) ? folder + file : folder + sep + file;
}

// The file a typed name makes in the folder of `path`: trimmed, ".mp4" added unless it ends so
// (in any case); null for an empty name, "." or "..", or one holding a separator or a control
// character.
export function namedOutputPath(path: string, name: string): string | null {
  let file = name.trim();
  if (!file || file === "." || file === ".." || /[/\\\u0000-\u001f\u007f]/.test(file)) return null;
  if (!/\.mp4$/i.test(file)) file += ".mp4";
  const folder = folderOf(path);
  if (folder === "") return file;
  const sep = path.includes("\\") && !path.includes("/") ? "\\" : "/";
  return SEP.test(folder[folder.length - 1]) ? folder + file : folder + sep + file;
}

// The last component of a path, split at "/" or "\".
export function fileName(path: string): string {
  const parts = path.split(SEP);
  return parts[parts.length - 1];
}

// Slides with a section; before the project is "done" or "timeline_ready" only the done ones.
export function exportableSlides(info: ProjectView | null, snapshot: IrSnapshot | null, g: Generation): number[] {
  const sectioned = (snapshot?.slides ?? []).filter((v) => v.has_section).map((v) => v.slide);
  if (info && (info.state === "done" || info.state === "timeline_ready")) return sectioned;
  return sectioned.filter((n) => g.done.includes(n));
}

export interface ExportButtonState {
  enabled: boolean;
  // While an export runs the button cancels it.
  cancels: boolean;
}

export function exportButtonState(
  s: Pick<State, "projectInfo" | "projectId" | "snapshot" | "generation" | "busy" | "exporting">,
  demoProjectId: string,
): ExportButtonState {
  if (s.exporting) return { enabled: true, cancels: true };
  const open = s.projectInfo !== null && s.projectId !== demoProjectId;
  const enabled = open && !s.busy && !s.generation.running
    && exportableSlides(s.projectInfo, s.snapshot, s.generation).length > 0;
  return { enabled, cancels: false };
}

// The renderer appends the browser's own log to a browser or DevTools failure after this line.
const BROWSER_LOG = "\nChrome log:\n";

export interface FailureText {
  // The first line of the reason.
  reason: string;
  // The reason's further lines (the page's own errors, for instance).
  more: string[];
  // The browser log's non-blank lines, the last one first.
  log: string[];
}

export function failureText(detail: string | undefined): FailureText {
  const text = detail ?? "";
  const at = text.indexOf(BROWSER_LOG);
  const body = at < 0 ? text : text.slice(0, at);
  const log = at < 0 ? [] : text.slice(at + BROWSER_LOG.length).split("\n").filter((line) => line.trim() !== "");
  const [reason, ...more] = body.split("\n");
  return { reason, more, log: log.reverse() };
}

// Render failures that another attempt meets again: a bad slide plan or template, or a page
// that reported its own errors or broke its contract.
const LASTING_RENDER_FAULTS = [
  "CDP protocol error: slide plan actions missing",
  "CDP protocol error: action type missing",
  "CDP protocol error: bad bbox",
  "CDP protocol error: bad highlight color ",
  "CDP protocol error: template ",
  "CDP protocol error: page template placeholders missing",
  "CDP protocol error: renderer did not become ready\nPage errors:",
  "CDP protocol error: render key is not a string",
];

// The failures of an export whose disk was full, one per folder it writes in.
const DISK_FULL_KEYS = ["error.export.project_disk_full", "error.export.output_disk_full", "error.export.data_disk_full"];

// Whether trying the export again may succeed: the browser or ffmpeg gave out (a busy machine),
// writing failed (a full disk, once there is room again), or the voice engine or another export
// was busy.
export function exportRetryable(error: ErrorRecord): boolean {
  const detail = error.detail ?? "";
  switch (error.code) {
    case "E404":
      return error.message_key === "error.tts.busy";
    case "E507":
      return error.message_key === "error.export.in_progress";
    case "E502":
    case "E503":
      return error.message_key === "error.render.failed" || DISK_FULL_KEYS.includes(error.message_key);
    case "E501":
      return error.message_key === "error.render.failed" && !LASTING_RENDER_FAULTS.some((p) => detail.startsWith(p));
    default:
      return false;
  }
}

// The toast of an export that failed: the words of the failure banner that shows it (so the two
// never disagree), or, with no banner, the general failure that the error panel explains.
export function failedToast(t: Translator, failure: ExportFailure | null, projectId: string | null): string {
  if (!failure || failure.projectId !== projectId) return t("status.failed");
  return t.dyn(failure.error.message_key, failure.error.params);
}
