// Export actions of the store: render the open project into one video, cancel it, retry a
// failed one, follow its progress events and drop the held result or failure.
import { normalizeError } from "../errors";
import type { ExportProgress } from "../types";
import type { Context } from "./context";

// "written": the video was written although a cancel was asked for (it came too late).
export type ExportOutcome = "ok" | "written" | "cancelled" | "failed";

export const CANCEL_REFUSED_EVENT = "export:cancel_refused";

export interface ExportActions {
  exportMp4(outputPath: string): Promise<ExportOutcome>;
  // The failed export again, to the same file.
  retryExport(): Promise<ExportOutcome>;
  cancelExport(): Promise<void>;
  onExportProgress(event: ExportProgress): void;
  clearExportResult(): void;
  clearExportFailure(): void;
}

export function exportActions(
  ctx: Context,
  saveDrafts: () => Promise<boolean>,
  reloadCatalog: () => Promise<void>,
): ExportActions {
  const { api, set, get } = ctx;
  // The export this page runs, so a late answer clears only its own flags; with the end of
  // its cancel-refusal subscription once a cancel was asked for.
  let running: { projectId: string; unlisten?: () => void } | null = null;

  const actions: ExportActions = {
    async exportMp4(outputPath) {
      const info = get().projectInfo;
      if (!info || get().projectId === ctx.demoProjectId || get().exporting) return "failed";
      const mine: { projectId: string; unlisten?: () => void } = { projectId: info.project_id };
      running = mine;
      set({ exporting: true, exportProgress: null, exportResult: null, exportFailure: null, exportCancel: null, error: null });
      try {
        // Narration typed but not saved yet belongs in the video.
        if (!(await saveDrafts())) return "failed";
        const result = await api.export_render({ project_id: mine.projectId, output_path: outputPath });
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
        if (error.code === "E505") return "cancelled";
        if (get().projectId === mine.projectId) set({ exportFailure: { projectId: mine.projectId, output: outputPath, error } });
        return "failed";
      } finally {
        if (running === mine) {
          running = null;
          mine.unlisten?.();
          set({ exporting: false, exportProgress: null, exportCancel: null });
        }
      }
    },

    async retryExport() {
      const failure = get().exportFailure;
      if (!failure || failure.projectId !== get().projectId) return "failed";
      return actions.exportMp4(failure.output);
    },

    async cancelExport() {
      const info = get().projectInfo;
      const mine = running;
      if (!info || !get().exporting || !mine || mine.projectId !== info.project_id) return;
      if (get().exportCancel === null) set({ exportCancel: "asked" });
      // Listening before asking: a refusal is sent while the cancel is answered.
      if (!mine.unlisten) {
        const stop = await ctx.listen(CANCEL_REFUSED_EVENT, (e) => {
          const event = e as { project_id?: unknown; reason?: unknown } | null;
          if (running !== mine || event?.project_id !== mine.projectId || event?.reason !== "written") return;
          set({ exportCancel: "written" });
        }).catch(() => null);
        if (running === mine && stop) mine.unlisten = stop;
        else stop?.();
      }
      if (running !== mine) return;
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

    clearExportResult: () => set({ exportResult: null }),
    clearExportFailure: () => set({ exportFailure: null }),
  };
  return actions;
}
