// The marks of the recent list: beside each project the shell has open, its work under way or the
// outcome it holds for the page that shows the project next. Asked of the shell by the project's
// folder, then kept as the shell tells every page ("project:work": a run's start and end, an
// outcome a page has shown, the project's close; "export:progress").
import { useEffect, useState } from "preact/hooks";
import { exportBarPercent } from "../export/ExportBanner";
import type { Translator } from "../i18n";
import type { Store } from "../store";
import type { ExportProgress, ProjectWorkView } from "../types";

export type RecentMark =
  | { kind: "exporting"; percent: number | null }
  | { kind: "generating" }
  | { kind: "written" }
  | { kind: "exportFailed" };

// The marks of one project's work: a run under way, or an export's outcome not yet shown (a
// cancelled one is no outcome to show).
export function recentMarks(work: ProjectWorkView | null | undefined): RecentMark[] {
  const out: RecentMark[] = [];
  const exported = work?.export;
  if (exported?.running) out.push({ kind: "exporting", percent: exportBarPercent(exported.progress) });
  else if (exported?.result) out.push({ kind: "written" });
  else if (exported?.error && exported.error.code !== "E505") out.push({ kind: "exportFailed" });
  if (work?.generation?.running) out.push({ kind: "generating" });
  return out;
}

export function markText(t: Translator, mark: RecentMark): string {
  switch (mark.kind) {
    case "exporting":
      return mark.percent === null ? t("export.title") : `${t("export.title")} · ${t("export.percent", { percent: mark.percent })}`;
    case "generating":
      return t("generation.title");
    case "written":
      return t("export.doneTitle");
    case "exportFailed":
      return t("start.work.exportFailed");
  }
}

// The work of the projects in these folders, by folder, as the shell tells it from now on; a
// folder with no project open there has none. Asked again for such folders whenever the shell
// tells of a project this list does not know (one opened since).
export function useRecentWork(store: Pick<Store, "api" | "listen">, paths: readonly string[]): ReadonlyMap<string, ProjectWorkView> {
  const [work, setWork] = useState<ReadonlyMap<string, ProjectWorkView>>(new Map());
  useEffect(() => {
    let live = true;
    const known = new Map<string, ProjectWorkView>();
    const publish = () => {
      if (live) setWork(new Map(known));
    };
    const pathOf = (id: unknown) => [...known].find(([, w]) => w.project_id === id)?.[0];
    const ask = (list: readonly string[]) => {
      for (const path of list) {
        store.api.project_work({ project_path: path }).then(
          (w) => {
            if (!w?.project_id) return;
            known.set(path, w);
            publish();
          },
          () => {},
        );
      }
    };
    const unknown = () => paths.filter((p) => !known.has(p));
    const onWork = (payload: unknown) => {
      const w = payload as ProjectWorkView | null;
      const path = pathOf(w?.project_id);
      if (!w || path === undefined) {
        ask(unknown());
        return;
      }
      known.set(path, w);
      publish();
    };
    const onProgress = (payload: unknown) => {
      const p = payload as ExportProgress | null;
      const path = pathOf(p?.project_id);
      const held = path === undefined ? undefined : known.get(path);
      if (!p || path === undefined || !held?.export?.running) return;
      // The share never falls back, whatever order the events come in.
      const before = held.export.progress?.overall;
      const progress = typeof p.overall === "number" && typeof before === "number" && before > p.overall ? { ...p, overall: before } : p;
      known.set(path, { ...held, export: { ...held.export, progress } });
      publish();
    };
    const stops = [store.listen("project:work", onWork), store.listen("export:progress", onProgress)];
    // Asked once listening, so that nothing told in between is missed.
    void Promise.allSettled(stops).then(() => {
      if (live) ask(paths);
    });
    return () => {
      live = false;
      for (const stop of stops) stop.then((f) => f(), () => {});
    };
  }, [paths.join("\n")]);
  return work;
}
