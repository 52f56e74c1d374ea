// Export rules: the default output path, the exportable slides and the export button's state.
import type { Generation, State } from "../store";
import type { IrSnapshot, ProjectView } from "../types";

const SEP = /[/\\]/;

// The folder part of a path: before the last separator, trailing separators removed; the root
// "/" or a drive root "C:\" kept whole; empty without a separator.
function folderOf(path: string): string {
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
