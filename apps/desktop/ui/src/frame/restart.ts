// The page's address names where it is: "#project=<folder>&slide=<n>" while a project is shown
// (the folder percent-encoded, as its view names it), nothing else otherwise; the page keeps it
// so as it goes (history.replaceState, no entry of its own). A reload, or the address in another
// tab, comes back there: to the project as the shell keeps it, when it is open, joining its work
// under way. The window loads the page with "#restarted&project=…&slide=…" after its web process
// ended; the page takes that flag off its address and says the window was reloaded. What the
// page shows is told to the window as it changes, so that it knows what to load.
import type { Locale } from "../i18n";
import type { Store } from "../store";

export interface Place {
  project?: string;
  slide?: number;
}

export interface Address extends Place {
  // Loaded by the window after its web process ended.
  restarted: boolean;
}

// What the address's fragment names; a slide only with its project.
export function readAddress(hash: string): Address {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  const address: Address = { restarted: params.has("restarted") };
  const project = params.get("project");
  if (project) address.project = project;
  const slide = Number(params.get("slide"));
  if (address.project && Number.isInteger(slide) && slide > 0) address.slide = slide;
  return address;
}

// The fragment of a place: empty without a project.
export function placeHash(place: Place): string {
  if (!place.project) return "";
  const slide = place.slide !== undefined && Number.isInteger(place.slide) && place.slide > 0 ? `&slide=${place.slide}` : "";
  return `#project=${encodeURIComponent(place.project)}${slide}`;
}

type Here = Pick<Location, "hash" | "pathname" | "search">;
type Past = Pick<History, "replaceState" | "state">;

// The address of this load, with "restarted" taken off it so that a later reload is a plain one.
export function takeAddress(location: Here, history: Past): Address {
  const address = readAddress(location.hash);
  if (address.restarted) history.replaceState(history.state, "", location.pathname + location.search + placeHash(address));
  return address;
}

// The address made to name the place shown, when it names another.
export function keepAddress(location: Here, history: Past, place: Place): void {
  const hash = placeHash(place);
  if (location.hash === hash || (location.hash === "#" && hash === "")) return;
  history.replaceState(history.state, "", location.pathname + location.search + hash);
}

// How coming back went: the project shown again (its name), or the folder of one the shell does
// not have open (the start screen shows, with that word); null when the address named none or it
// could not be asked (the error banner says why).
export type Resumed = { name: string } | { notOpen: string } | null;

// Back where the page was: the project the shell has open in the folder (never one it has not:
// the address is anyone's to write), shown at once with its work under way, on its slide.
export async function resume(store: Store, place: Place): Promise<Resumed> {
  const path = place.project;
  const work = path ? await store.run(() => store.api.project_work({ project_path: path })) : undefined;
  if (!path || !work?.project_id) {
    await store.load();
    return path && work ? { notOpen: path } : null;
  }
  const view = await store.run(() => store.api.project_open({ project_path: path }));
  if (!view) {
    await store.load();
    return null;
  }
  await store.activateProject(view, { atOnce: true, slide: place.slide });
  return { name: view.name };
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
