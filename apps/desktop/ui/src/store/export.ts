// Export actions of the store: render the open project into one video, cancel it, retry a
// failed one, follow its progress events, join an export of the shown project that runs in the
// core (started by another page, or by this page before it was loaded again) and drop the held
// result or failure.
import { normalizeError } from "../errors";
import type { ExportProgress, WorkExport } from "../types";
import type { Context, State } from "./context";

// "written": the video was written although a cancel was asked for (it came too late);
// "joined": another page's export of the project runs, and this page now follows it.
export type ExportOutcome = "ok" | "written" | "cancelled" | "failed" | "joined";

export const CANCEL_REFUSED_EVENT = "export:cancel_refused";

export interface ExportActions {
  exportMp4(outputPath: string): Promise<ExportOutcome>;
  // The failed export again, to the same file.
  retryExport(): Promise<ExportOutcome>;
  cancelExport(): Promise<void>;
  onExportProgress(event: ExportProgress): void;
  // The export of a project as the core keeps it: one of the shown project that this page did not
  // start is followed while it runs, and how it ended is shown once.
  onWorkExport(projectId: string, work: WorkExport | null): void;
  clearExportResult(): void;
  clearExportFailure(): void;
}

// The later of two progress events of one export, its share never falling.
function later(held: ExportProgress | null, next: ExportProgress): ExportProgress {
  if (held && (held.elapsed_ms ?? -1) > (next.elapsed_ms ?? -1)) return held;
  const before = held?.overall;
  if (typeof next.overall === "number" && typeof before === "number" && before > next.overall) return { ...next, overall: before };
  return next;
}

export function exportActions(
  ctx: Context,
  saveDrafts: () => Promise<boolean>,
  reloadCatalog: () => Promise<void>,
): ExportActions {
  const { api, set, get } = ctx;
  // The export this page runs, so a late answer clears only its own flags; with the core's run
  // of it once told, and the end of its cancel-refusal subscription once a cancel was asked for.
  type Mine = { projectId: string; run?: number; unlisten?: () => void };
  let running: Mine | null = null;
  // The export of the shown project that this page follows without having started it.
  let joined: { projectId: string; run: number } | null = null;
  // The runs whose end this page has shown; the core forgets each once told so.
  const shown = new Set<number>();
  let notices = 0;
  const seen = (projectId: string, run: number | undefined) => {
    if (run === undefined) return;
    shown.add(run);
    api.project_work({ project_id: projectId, seen_export: run }).catch(() => {});
  };
  // The core's word on the project's export, asked again (another page's export was running).
  const rejoin = async (projectId: string) => {
    const work = await api.project_work({ project_id: projectId }).catch(() => null);
    if (work) actions.onWorkExport(projectId, work.export ?? null);
  };

  const actions: ExportActions = {
    async exportMp4(outputPath) {
      const info = get().projectInfo;
      if (!info || get().projectId === ctx.demoProjectId || get().exporting) return "failed";
      const mine: Mine = { projectId: info.project_id };
      running = mine;
      joined = null;
      set({ exporting: true, exportProgress: null, exportResult: null, exportFailure: null, exportCancel: null, error: null });
      let follow = false;
      try {
        // Narration typed but not saved yet belongs in the video.
        if (!(await saveDrafts())) return "failed";
        const result = await api.export_render({ project_id: mine.projectId, output_path: outputPath });
        seen(mine.projectId, mine.run);
        // A cancel that came after the last check: the video is written all the same.
        const late = running === mine && get().exportCancel !== null;
        if (get().projectId !== mine.projectId) return late ? "written" : "ok";
        // The project line says the video was exported: the core's view of the project after it.
        const view = result.project;
        const info = get().projectInfo;
        const projectInfo = view && info && view.project_id === info.project_id ? view : info;
        set({ exportResult: result, voiceCatalogLang: null, projectInfo });
        void reloadCatalog();
        return late ? "written" : "ok";
      } catch (e) {
        const error = normalizeError(e);
        // Started elsewhere a moment before: this page follows that export instead.
        if (error.code === "E507") {
          follow = true;
          return "joined";
        }
        seen(mine.projectId, mine.run);
        if (error.code === "E505") return "cancelled";
        if (get().projectId === mine.projectId) set({ exportFailure: { projectId: mine.projectId, output: outputPath, error } });
        return "failed";
      } finally {
        if (running === mine) {
          running = null;
          mine.unlisten?.();
          set({ exporting: false, exportProgress: null, exportCancel: null });
        }
        if (follow && get().projectId === mine.projectId) await rejoin(mine.projectId);
      }
    },

    async retryExport() {
      const failure = get().exportFailure;
      if (!failure || failure.projectId !== get().projectId) return "failed";
      return actions.exportMp4(failure.output);
    },

    async cancelExport() {
      const info = get().projectInfo;
      if (!info || !get().exporting) return;
      const mine = running && running.projectId === info.project_id ? running : null;
      // An export this page follows is cancelled the same way; its refusal comes with its work.
      if (!mine && joined?.projectId !== info.project_id) return;
      if (get().exportCancel === null) set({ exportCancel: "asked" });
      // Listening before asking: a refusal is sent while the cancel is answered.
      if (mine && !mine.unlisten) {
        const stop = await ctx.listen(CANCEL_REFUSED_EVENT, (e) => {
          const event = e as { project_id?: unknown; reason?: unknown } | null;
          if (running !== mine || event?.project_id !== mine.projectId || event?.reason !== "written") return;
          set({ exportCancel: "written" });
        }).catch(() => null);
        if (running === mine && stop) mine.unlisten = stop;
        else stop?.();
      }
      if (mine && running !== mine) return;
      try {
        await api.export_cancel({ project_id: info.project_id });
      } catch (e) {
        ctx.fail(e);
      }
    },

    onExportProgress(event) {
      if (!event || event.project_id !== get().projectId) return;
      // The whole export's share never falls back, whatever order events arrive in.
      const before = get().exportProgress?.overall;
      if (typeof event.overall === "number" && typeof before === "number" && before > event.overall) {
        event = { ...event, overall: before };
      }
      set({ exportProgress: event });
    },

    onWorkExport(projectId, work) {
      if (projectId !== get().projectId || projectId === ctx.demoProjectId || !get().projectInfo) return;
      const mine = running?.projectId === projectId ? running : null;
      if (!work) {
        // Nothing runs any more and nothing is left to show (the project was closed meanwhile).
        if (joined?.projectId === projectId) {
          joined = null;
          set({ exporting: false, exportProgress: null, exportCancel: null });
        }
        return;
      }
      if (mine) {
        // This page's own export: its answer tells how it ended.
        mine.run = work.run;
        if (work.running && work.cancel === "written") set({ exportCancel: "written" });
        return;
      }
      if (work.running) {
        const fresh = joined?.projectId !== projectId || joined.run !== work.run;
        joined = { projectId, run: work.run };
        const patch: Partial<State> = { exporting: true, exportCancel: work.cancel ?? (fresh ? null : get().exportCancel) };
        if (fresh) Object.assign(patch, { exportResult: null, exportFailure: null });
        if (work.progress) patch.exportProgress = later(get().exportProgress, work.progress);
        set(patch);
        return;
      }
      if (shown.has(work.run)) return;
      // Ended while this page followed it; else while no page showed the project, whose view the
      // page has just had from the core, newer than the one the export ended with.
      const followed = joined?.projectId === projectId && joined.run === work.run;
      joined = null;
      seen(projectId, work.run);
      const patch: Partial<State> = { exporting: false, exportProgress: null, exportCancel: null };
      let notice: "cancelled" | "written" | "failed" | null = null;
      if (work.result) {
        // Its result, as if started here.
        const view = work.result.project;
        const info = get().projectInfo;
        Object.assign(patch, { exportResult: work.result, exportFailure: null, voiceCatalogLang: null });
        if (followed && view && info && view.project_id === info.project_id) patch.projectInfo = view;
        if (work.cancel === "written") notice = "written";
      } else if (work.error) {
        const error = normalizeError(work.error);
        if (error.code === "E505") {
          notice = "cancelled";
        } else {
          patch.exportFailure = { projectId, output: work.output, error };
          notice = "failed";
        }
      }
      set(patch);
      if (notice) set({ exportNotice: { outcome: notice, serial: ++notices } });
      if (work.result) void reloadCatalog();
    },

    clearExportResult: () => set({ exportResult: null }),
    clearExportFailure: () => set({ exportFailure: null }),
  };
  return actions;
}
