import { describe, expect, it } from "vitest";
import { pushUndo } from "../../src/store/editor";
import { fakeCore, slideView, snapshotOf, storeWith } from "./slides";

const two = () => snapshotOf([slideView(1, { body: "one" }), slideView(2, { body: "two" })]);
const invalid = {
  code: "E401", message_key: "error.ir.story_invalid", detail: "line 3: unknown directive",
  diagnostics: [{ source: "story", code: "STORY003", severity: "error", line: 3, slide: 1, message: "unknown directive bogus" }],
};

function withCore() {
  const core = fakeCore(two());
  const out = storeWith(two(), core.handlers);
  return { ...out, core };
}

describe("drafts", () => {
  it("a draft back to the body is removed with the stale mark; nothing to save sends nothing", async () => {
    const { store, transport } = withCore();
    store.set({ voiceStale: new Map([[1, "narration"], [2, "narration"]]) });
    store.setDraft(1, "one!");
    expect(store.get().drafts.get(1)).toBe("one!");
    store.setDraft(1, "one");
    expect(store.get().drafts.has(1)).toBe(false);
    expect([...store.get().voiceStale.keys()]).toEqual([2]);
    expect(await store.saveSlide(1)).toBe(true);
    expect(await store.saveSlide(9)).toBe(true);
    store.set({ drafts: new Map([[2, "two"]]) });
    expect(await store.saveSlide(2)).toBe(true);
    expect(transport.calls).toEqual([]);
  });

  it("a save sends the draft on the section hash, adopts, pushes the old body and refreshes the slide's mark", async () => {
    const { store, transport, core } = withCore();
    store.setDraft(1, "one, edited");
    expect(await store.saveSlide(1)).toBe(true);
    expect(transport.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["ir_update_story", { project_id: "p", slide: 1, text: "one, edited", base_hash: "h1" }],
      ["project_audio_state", { project_id: "p", slides: [1] }],
    ]);
    expect(core.body(1)).toBe("one, edited");
    const s = store.get();
    expect(s.drafts.size).toBe(0);
    expect(s.undoStack.get(1)).toEqual(["one"]);
    expect(s.snapshot!.slides[0].section_hash).toBe("s1");
  });

  it("typing during a save keeps the newer text as the draft", async () => {
    const { store } = storeWith(two(), {
      ir_update_story: (a) => {
        store.setDraft(1, "newer");
        return { new_hash: "n", warnings: [], ir: snapshotOf([slideView(1, { body: String(a.text) }), slideView(2, { body: "two" })]) };
      },
      project_audio_state: () => [],
    });
    store.setDraft(1, "sent");
    expect(await store.saveSlide(1)).toBe(true);
    expect(store.get().drafts.get(1)).toBe("newer");
  });

  it("E702 sets the slide conflict without a banner and answers false", async () => {
    const { store, core, transport } = withCore();
    core.edit(1, "elsewhere");
    store.setDraft(1, "mine");
    expect(await store.saveSlide(1)).toBe(false);
    expect(store.get().conflict).toEqual({ kind: "slide", slide: 1 });
    expect(store.get().error).toBeNull();
    expect(store.get().drafts.get(1)).toBe("mine");
    // While it waits for the user, further saves of that slide send nothing.
    const sent = transport.calls.length;
    store.setDraft(1, "mine, more");
    expect(await store.saveSlide(1)).toBe(false);
    expect(transport.calls.length).toBe(sent);
  });

  it("E401 stores the diagnostics and shows the banner; the next good save clears both", async () => {
    let refuse = true;
    const core = fakeCore(two());
    const { store } = storeWith(two(), {
      ...core.handlers,
      ir_update_story: (a) => {
        if (refuse) throw invalid;
        return core.handlers.ir_update_story(a);
      },
    });
    store.setDraft(1, "bad [bogus: x]");
    expect(await store.saveSlide(1)).toBe(false);
    expect(store.get().slideErrors.get(1)).toEqual(invalid.diagnostics);
    expect(store.get().error).toEqual(invalid);
    expect(store.get().drafts.get(1)).toBe("bad [bogus: x]");
    refuse = false;
    store.setDraft(1, "good");
    expect(await store.saveSlide(1)).toBe(true);
    expect(store.get().slideErrors.has(1)).toBe(false);
    expect(store.get().error).toBeNull();
  });

  it("the banner is cleared only while it still shows that error, and only by a save of its slide", async () => {
    let refuse = true;
    const core = fakeCore(two());
    const { store } = storeWith(two(), {
      ...core.handlers,
      ir_update_story: (a) => {
        if (refuse && a.slide === 1) throw invalid;
        return core.handlers.ir_update_story(a);
      },
    });
    store.setDraft(1, "bad");
    await store.saveSlide(1);
    store.setDraft(2, "two!");
    await store.saveSlide(2);
    expect(store.get().error).toEqual(invalid); // another slide's save leaves it
    const other = { code: "E701", message_key: "error.project.io", detail: "disk" };
    store.set({ error: other });
    refuse = false;
    await store.saveSlide(1);
    expect(store.get().error).toBe(other);
  });

  it("the snapshot's plan_stale notices of the saved slide make a story report", async () => {
    const stale = (slide: number) => ({ slide, message_key: "notice.plan_stale", detail: "" });
    const problem = { source: "story", code: "STORY101", severity: "warning", line: 2, slide: 1, message: "long pause" };
    const cases = [
      { name: "stale plan of the slide", notices: [stale(1), { slide: 1, message_key: "notice.motion_no_target", detail: "" }, stale(2)], report: [stale(1)] },
      { name: "only other slides' notices", notices: [stale(2), { slide: 1, message_key: "notice.motion_no_target", detail: "" }], report: null },
      { name: "no notices", notices: [], report: null },
    ];
    for (const c of cases) {
      const { store } = storeWith(two(), {
        ir_update_story: () => ({ new_hash: "n", warnings: [problem], ir: { ...two(), notices: c.notices } }),
        project_audio_state: () => [],
      });
      store.setDraft(1, "x");
      expect(await store.saveSlide(1), c.name).toBe(true);
      const expected = c.report
        ? { kind: "story", applied: true, repairs: [], changed_slides: [1], notices: c.report, problems: [] }
        : null;
      expect(store.get().report ?? null, c.name).toEqual(expected);
    }
  });
});

describe("undo", () => {
  it("the push skips a body equal to the last entry and keeps the last 20", () => {
    expect(pushUndo(["a", "b"], "b")).toEqual(["a", "b"]);
    const full = Array.from({ length: 20 }, (_, i) => `b${i}`);
    const next = pushUndo(full, "new");
    expect(next.length).toBe(20);
    expect(next[0]).toBe("b1");
    expect(next[19]).toBe("new");
  });

  it("undo restores and saves the last entry without pushing; a failed save keeps the text as the draft", async () => {
    const { store, core } = withCore();
    store.setDraft(1, "first");
    await store.saveSlide(1);
    store.setDraft(1, "second");
    await store.saveSlide(1);
    expect(store.get().undoStack.get(1)).toEqual(["one", "first"]);
    expect(await store.undoSlide(1)).toBe(true);
    expect(core.body(1)).toBe("first");
    expect(store.get().undoStack.get(1)).toEqual(["one"]);
    core.edit(1, "elsewhere");
    expect(await store.undoSlide(1)).toBe(false);
    expect(store.get().undoStack.get(1)).toEqual([]);
    expect(store.get().drafts.get(1)).toBe("one");
    expect(await store.undoSlide(1)).toBe(false);
  });
});

describe("conflict", () => {
  it("reload drops the draft and adopts; overwrite keeps the drafts and saves on the fresh hash", async () => {
    const { store, core, transport } = withCore();
    core.edit(1, "theirs");
    store.setDraft(1, "mine");
    store.setDraft(2, "two draft");
    await store.saveSlide(1);
    await store.resolveConflict("reload");
    expect(store.get().conflict).toBeNull();
    expect(store.get().drafts.has(1)).toBe(false);
    expect(store.get().drafts.get(2)).toBe("two draft");
    expect(store.get().snapshot!.slides[0].body).toBe("theirs");

    core.edit(1, "theirs again");
    store.setDraft(1, "mine again");
    await store.saveSlide(1);
    transport.calls.length = 0;
    await store.resolveConflict("overwrite");
    expect(transport.calls.map((c) => c.cmd)).toEqual(["ir_get", "ir_update_story", "project_audio_state"]);
    expect(core.body(1)).toBe("mine again");
    expect(store.get().drafts.get(2)).toBe("two draft");
    expect(store.get().conflict).toBeNull();
  });

  it("saveDrafts saves in slide order and stops at the first failure", async () => {
    const core = fakeCore(two());
    const three = snapshotOf([...two().slides, slideView(3)]);
    const { store, transport } = storeWith(three, {
      ...core.handlers,
      ir_update_story: (a) => {
        if (a.slide === 2) throw invalid;
        return core.handlers.ir_update_story(a);
      },
    });
    store.set({ drafts: new Map([[3, "three!"], [2, "two!"], [1, "one!"]]) });
    expect(await store.saveDrafts()).toBe(false);
    expect(transport.calls.filter((c) => c.cmd === "ir_update_story").map((c) => c.args.slide)).toEqual([1, 2]);
    expect([...store.get().drafts].sort()).toEqual([[2, "two!"], [3, "three!"]]);
  });
});
