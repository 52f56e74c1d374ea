// Narration editing actions of the store: per-slide drafts, their saves against the section
// hash, the undo stacks and the answer to a slide conflict.
import { normalizeError, type ErrorRecord } from "../errors";
import type { IrSnapshot, Notice, Problem } from "../types";
import type { Context } from "./context";

export const UNDO_LIMIT = 20;

export interface UpdateStoryResult {
  new_hash: string;
  // The slide's script diagnostics; the notices of the recompilation are in `ir.notices`.
  warnings: Problem[];
  ir: IrSnapshot;
}

export interface EditorActions {
  setDraft(slide: number, text: string): void;
  // True when nothing needed saving or the save succeeded; false while the slide's conflict waits.
  saveSlide(slide: number, pushUndo?: boolean): Promise<boolean>;
  // Saves every slide that has a draft the core has not refused as it stands, in slide order;
  // false at the first failed save.
  saveDrafts(): Promise<boolean>;
  // Sends the save of every slide's draft at once, busy or not: the page is going away.
  flushDrafts(): Promise<void>;
  undoSlide(slide: number): Promise<boolean>;
  resolveConflict(choice: "reload" | "overwrite"): Promise<void>;
}

// The stack after pushing a body: appended unless equal to the last entry, the last 20 kept.
export function pushUndo(stack: readonly string[], body: string): string[] {
  const out = stack.length && stack[stack.length - 1] === body ? [...stack] : [...stack, body];
  return out.length > UNDO_LIMIT ? out.slice(out.length - UNDO_LIMIT) : out;
}

function without<K, V>(map: ReadonlyMap<K, V>, key: K): Map<K, V> {
  const out = new Map(map);
  out.delete(key);
  return out;
}

function withEntry<K, V>(map: ReadonlyMap<K, V>, key: K, value: V): Map<K, V> {
  const out = new Map(map);
  out.set(key, value);
  return out;
}

export function editorActions(ctx: Context, refreshStale: (slides: number[]) => Promise<void>): EditorActions {
  const { api, set, get } = ctx;
  // The error of the last failed save that carried diagnostics, while it may still show.
  let remembered: { error: ErrorRecord; slide: number } | null = null;

  // Saves under way: slide -> the text sent and the save's answer.
  const sending = new Map<number, { text: string; done: Promise<boolean> }>();

  const entry = (slide: number) => get().snapshot?.slides.find((v) => v.slide === slide);

  const setDraft = (slide: number, text: string) => {
    const view = entry(slide);
    const state = get();
    if (view && view.body === text) {
      if (!state.drafts.has(slide) && !state.voiceStale.has(slide)) return;
      set({ drafts: without(state.drafts, slide), voiceStale: without(state.voiceStale, slide) });
      return;
    }
    if (state.drafts.get(slide) === text) return;
    set({ drafts: withEntry(state.drafts, slide, text) });
  };

  // A second save of the text a save of the slide is sending shares that save's answer: sent
  // again on the old hash it could only conflict.
  const saveSlide = (slide: number, push = true): Promise<boolean> => {
    const text = get().drafts.get(slide);
    const held = sending.get(slide);
    if (held && held.text === text) return held.done;
    const done = sendSlide(slide, push);
    if (text === undefined) return done;
    const mine = { text, done };
    sending.set(slide, mine);
    void done.finally(() => {
      if (sending.get(slide) === mine) sending.delete(slide);
    });
    return done;
  };

  const sendSlide = async (slide: number, push: boolean): Promise<boolean> => {
    const view = entry(slide);
    const text = get().drafts.get(slide);
    if (!view || text === undefined || text === view.body) return true;
    // While the slide's conflict waits for the user, a save on the old hash could only conflict
    // again (and raise the banner anew after the user's answer cleared it).
    const pending = get().conflict;
    if (pending && pending.kind === "slide" && pending.slide === slide) return false;
    const before = view.body;
    let conflict = false;
    let failure: ErrorRecord | null = null;
    const answer = await ctx.run(async () => {
      try {
        return (await api.ir_update_story({
          project_id: ctx.pid.project_id, slide, text, base_hash: view.section_hash,
        })) as unknown as UpdateStoryResult;
      } catch (e) {
        const error = normalizeError(e);
        if (error.code === "E702") {
          conflict = true;
          return undefined;
        }
        failure = error;
        throw error;
      }
    });
    if (conflict) {
      set({ conflict: { kind: "slide", slide } });
      return false;
    }
    if (!answer) {
      const error = failure as ErrorRecord | null;
      if (error && error.diagnostics && error.diagnostics.length) {
        // Refused for what it says: the same text is not sent again until it changes.
        set({
          slideErrors: withEntry(get().slideErrors, slide, error.diagnostics as unknown as Problem[]),
          refusedDrafts: withEntry(get().refusedDrafts, slide, text),
        });
        remembered = { error: get().error ?? error, slide };
      }
      return false;
    }
    if (remembered) {
      if (get().error === remembered.error) {
        if (remembered.slide === slide) {
          set({ error: null });
          remembered = null;
        }
      } else {
        remembered = null;
      }
    }
    // A dropped plan override shows among the notices of the recompilation the save caused.
    const stale = (answer.ir?.notices ?? []).filter((n: Notice) => n.slide === slide && ctx.transient(n));
    const state = get();
    const patch: Parameters<typeof set>[0] = { slideErrors: without(state.slideErrors, slide), refusedDrafts: without(state.refusedDrafts, slide) };
    const notices = [...stale];
    // The transition is a directive inside the text: a text without it takes it away.
    const after = answer.ir?.slides?.find((v) => v.slide === slide);
    if (view.transition_explicit && after && !after.transition_explicit) {
      notices.push({ slide, message_key: "notice.transitionRemoved", detail: "" });
    }
    if (notices.length) patch.report = ctx.storyReport([slide], notices);
    if (state.drafts.get(slide) === text) patch.drafts = without(state.drafts, slide);
    if (push) patch.undoStack = withEntry(state.undoStack, slide, pushUndo(state.undoStack.get(slide) ?? [], before));
    set(patch);
    ctx.adopt(answer.ir);
    await refreshStale([slide]);
    return true;
  };

  // A draft the core refused as it stands is not saved again (the file keeps its text).
  const saveDrafts = async () => {
    const state = get();
    const slides = [...state.drafts.keys()].filter((n) => state.refusedDrafts.get(n) !== state.drafts.get(n)).sort((a, b) => a - b);
    for (const slide of slides) {
      if (!(await saveSlide(slide))) return false;
    }
    return true;
  };

  const flushDrafts = async () => {
    await Promise.all([...get().drafts.keys()].map((slide) => saveSlide(slide)));
  };

  const undoSlide = async (slide: number) => {
    const stack = get().undoStack.get(slide) ?? [];
    if (!stack.length) return false;
    const last = stack[stack.length - 1];
    set({ undoStack: withEntry(get().undoStack, slide, stack.slice(0, -1)) });
    setDraft(slide, last);
    return saveSlide(slide, false);
  };

  const resolveConflict = async (choice: "reload" | "overwrite") => {
    const conflict = get().conflict;
    if (!conflict || conflict.kind !== "slide" || typeof conflict.slide !== "number") return;
    const slide = conflict.slide;
    set({ conflict: null });
    const fresh = await ctx.run(() => api.ir_get(ctx.pid));
    if (!fresh) return;
    if (choice === "reload") {
      set({ drafts: without(get().drafts, slide) });
      ctx.adopt(fresh);
      return;
    }
    set({ snapshot: fresh });
    await saveSlide(slide);
  };

  return { setDraft, saveSlide, saveDrafts, flushDrafts, undoSlide, resolveConflict };
}
