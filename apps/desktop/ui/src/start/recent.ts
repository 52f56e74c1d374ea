// The recent-projects list in local storage ("tavrel.recent") and the folder of a path.

export const RECENT_KEY = "tavrel.recent";
export const RECENT_MAX = 28;

export interface RecentEntry {
  path: string;
  name: string;
  at: number;
}

type Store = Pick<Storage, "getItem" | "setItem"> | null | undefined;

// Newest first; damaged entries are skipped and any failure reads as an empty list.
export function readRecent(storage: Store): RecentEntry[] {
  let text: string | null = null;
  try {
    text = storage ? storage.getItem(RECENT_KEY) : null;
  } catch {
    return [];
  }
  if (!text) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: RecentEntry[] = [];
  for (const e of value) {
    if (typeof e !== "object" || e === null) continue;
    const { path, name, at } = e as Record<string, unknown>;
    if (typeof path !== "string" || path === "" || typeof name !== "string" || typeof at !== "number") continue;
    out.push({ path, name, at });
  }
  return out.slice(0, RECENT_MAX);
}

// Puts the entry first, without another entry of the same path; storage failures are ignored.
export function addRecent(entry: { path: string; name: string }, storage: Store, now: number): void {
  const list = readRecent(storage).filter((e) => e.path !== entry.path);
  list.unshift({ path: entry.path, name: entry.name, at: now });
  try {
    storage?.setItem(RECENT_KEY, JSON.stringify(list.slice(0, RECENT_MAX)));
  } catch {
    /* no storage: the list is not kept */
  }
}

// "/Users/a/deck.pptx" → "/Users/a"; "deck.pptx" → ""; "/deck.pptx" → "/"; "C:\deck.pptx" → "C:\".
export function folderOf(path: string): string {
  const p = path.trim();
  if (!p) return "";
  const at = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  if (at < 0) return "";
  if (at === 0) return p[0];
  if (at === 2 && p[1] === ":") return p.slice(0, 3);
  return p.slice(0, at).replace(/[/\\]+$/, "");
}
