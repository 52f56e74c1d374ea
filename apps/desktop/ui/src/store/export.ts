// Export actions of the store: render the open project into one video, cancel it, retry a
// failed one, follow its progress events and drop the held result or failure.
import { normalizeError } from "../errors";
import type { ExportProgress } from "../types";
import type { Context } from "./context";

export type ExportOutcome = "ok" | "cancelled" | "failed";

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
  // The export this page runs, so a late answer clears only its own flags.
  let running: { projectId: string } | null = null;

  const actions: ExportActions = {
    async exportMp4(outputPath) {
      const info = get().projectInfo;
      if (!info || get().projectId === ctx.demoProjectId || get().exporting) return "failed";
      const mine = { projectId: info.project_id };
      running = mine;
      set({ exporting: true, exportProgress: null, exportResult: null, exportFailure: null, error: null });
      try {
        // Narration typed but not saved yet belongs in the video.
        if (!(await saveDrafts())) return "failed";
        const result = await api.export_render({ project_id: mine.projectId, output_path: outputPath });
        if (get().projectId !== mine.projectId) return "ok";
        set({ exportResult: result, voiceCatalogLang: null });
        void reloadCatalog();
        return "ok";
      } catch (e) {
        const error = normalizeError(e);
        if (error.code === "E505") return "cancelled";
        if (get().projectId === mine.projectId) set({ exportFailure: { projectId: mine.projectId, output: outputPath, error } });
        return "failed";
      } finally {
        if (running === mine) {
          running = null;
          set({ exporting: false, exportProgress: null });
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
      if (!info || !get().exporting || running?.projectId !== info.project_id) return;
      try {
        await api.export_cancel({ project_id: info.project_id });
      } catch (e) {
        ctx.fail(e);
      }
    },

    onExportProgress(event) {
      if (!event || event.project_id !== get().projectId) return;
      set({ exportProgress: event });
    },

    clearExportResult: () => set({ exportResult: null }),
    clearExportFailure: () => set({ exportFailure: null }),
  };
  return actions;
}
