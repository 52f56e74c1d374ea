// The page after its window's web process ended: the window loads it again with
// "#restarted" (and the project and slide it showed), the page takes that flag off its
// address, opens the project where it was and says the window was reloaded. What the page
// shows is told to the window as it changes, so that it knows what to load.
import type { Locale } from "../i18n";
import type { Store } from "../store";

export interface Restart {
  project?: string;
  slide?: number;
}

// The restart the address's fragment names, or null without "restarted".
export function readRestart(hash: string): Restart | null {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  if (!params.has("restarted")) return null;
  const restart: Restart = {};
  const project = params.get("project");
  if (project) restart.project = project;
  const slide = Number(params.get("slide"));
  if (restart.project && Number.isInteger(slide) && slide > 0) restart.slide = slide;
  return restart;
}

// The restart of this load, taken off the address so that a later reload is a plain one.
export function takeRestart(location: Pick<Location, "hash" | "pathname" | "search">, history: Pick<History, "replaceState" | "state">): Restart | null {
  const restart = readRestart(location.hash);
  if (restart) history.replaceState(history.state, "", location.pathname + location.search);
  return restart;
}

// Back where the page was: the project (as opening its folder answers it: the shell keeps
// it open) and its slide. The name of the project shown again, or null when none was (a
// failed open shows its error and the start screen).
export async function resumeAfterRestart(store: Store, restart: Restart): Promise<string | null> {
  const path = restart.project;
  const view = path ? await store.run(() => store.api.project_open({ project_path: path })) : undefined;
  if (!view) {
    await store.load();
    return null;
  }
  await store.activateProject(view);
  const slide = restart.slide;
  if (slide !== undefined && store.s.snapshot.value?.slides.some((s) => s.slide === slide)) store.select(slide);
  return view.name;
}

export interface Shown {
  locale: Locale;
  project_path: string | null;
  slide: number | null;
}

interface WindowHandlers {
  webkit?: { messageHandlers?: { tavrelShown?: { postMessage(message: Shown): void } } };
}

// Tells the window what the page shows; nothing outside the window (a browser).
export function tellWindow(shown: Shown, target: unknown = globalThis): void {
  try {
    (target as WindowHandlers).webkit?.messageHandlers?.tavrelShown?.postMessage(shown);
  } catch {
    // the window went away
  }
}
