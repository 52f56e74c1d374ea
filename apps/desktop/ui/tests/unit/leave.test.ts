import { afterEach, describe, expect, it } from "vitest";
import { guardLeaving } from "../../src/leave";
import { createStore } from "../../src/store";
import { snapshotOf, slideView } from "./slides";
import { deferred, scriptedTransport } from "./support";

// A store holding drafts of slides 1 and 2, whose saves wait until released.
function setup() {
  const answer = deferred<void>();
  const transport = scriptedTransport({
    ir_update_story: async (a) => {
      await answer.promise;
      const snap = snapshotOf([slideView(1, { body: String(a.text) }), slideView(2)]);
      return { new_hash: "n", warnings: [], ir: snap };
    },
    project_audio_state: () => [],
  });
  const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: null });
  store.set({ projectId: "p1", snapshot: snapshotOf([slideView(1), slideView(2)]) });
  const off = guardLeaving(store);
  const sent = () => transport.calls.filter((c) => c.cmd === "ir_update_story").map((c) => [c.args.slide, c.args.text]);
  return { store, answer, off, sent };
}

let off: (() => void) | null = null;
afterEach(() => {
  off?.();
  off = null;
});

const tick = () => new Promise<void>((r) => setTimeout(r, 0));

describe("leaving the page", () => {
  it.each([
    ["the page hidden", () => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
      Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    }],
    ["the page going", () => window.dispatchEvent(new Event("pagehide"))],
    ["the window closing", () => (window as unknown as { __tavrelBeforeClose(): Promise<boolean> }).__tavrelBeforeClose()],
  ])("%s sends every draft at once, busy or not, and only once", async (_name, leave) => {
    const t = setup();
    off = t.off;
    t.store.setDraft(1, "One typed.");
    t.store.setDraft(2, "Two typed.");
    t.store.set({ busy: true });
    void leave();
    await tick();
    expect(t.sent()).toEqual([[1, "One typed."], [2, "Two typed."]]);
    // Leaving again while the saves run sends nothing more.
    window.dispatchEvent(new Event("pagehide"));
    await tick();
    expect(t.sent().length).toBe(2);
    t.answer.resolve();
  });

  it("asks before leaving only while a source draft is unsaved", () => {
    const t = setup();
    off = t.off;
    const ask = () => {
      const e = new Event("beforeunload", { cancelable: true }) as BeforeUnloadEvent;
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(ask()).toBe(false);
    t.store.setDraft(1, "Narration is saved on the way out, not asked for.");
    expect(ask()).toBe(false);
    t.store.setMdDraft("changed script");
    expect(ask()).toBe(true);
    t.store.revertSource();
    t.store.setYamlDraft("slides: []\n");
    expect(ask()).toBe(true);
    t.store.revertSource();
    expect(ask()).toBe(false);
    t.answer.resolve();
  });
});
