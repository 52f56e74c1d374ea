import { effect } from "@preact/signals";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStore } from "../../src/store";
import type { IrSnapshot, Problem } from "../../src/types";
import { SCRIPT, slideView, snapshot } from "./ir-fixture";
import { scriptedTransport } from "./support";

const problem = (code: string, severity: "error" | "warning", line = 2, source = "story"): Problem =>
  ({ source, code, severity, line, message: `${code} message` });

function setup(handlers: Parameters<typeof scriptedTransport>[0] = {}, snap: IrSnapshot = snapshot()) {
  const transport = scriptedTransport(handlers);
  const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: null });
  store.set({ projectId: "p1", snapshot: snap });
  let busySeen = false;
  const stop = effect(() => {
    if (store.s.busy.value) busySeen = true;
  });
  return { store, transport, busySeen: () => busySeen, stop };
}

// The document after a body edit: the script text, the slide's hash and a stale-plan notice.
function edited(from: IrSnapshot, slide: number, body: string): IrSnapshot {
  const old = from.slides.find((s) => s.slide === slide)!;
  return {
    ...from,
    story_md: from.story_md.replace(old.body, body),
    slides: from.slides.map((s) => (s.slide === slide ? { ...s, body, section_hash: `${s.section_hash}+` } : s)),
    // The document's notices: the earlier stale plans stay listed.
    notices: [...from.notices.filter((n) => n.message_key === "notice.plan_stale"),
      { slide, message_key: "notice.plan_stale", detail: "" }, { slide, message_key: "notice.other", detail: "" }],
    languages_rev: from.languages_rev + 1,
  };
}

describe("source drafts", () => {
  it("clears a draft typed back to its base and keeps the base while a draft exists", () => {
    const { store } = setup();
    store.setMdDraft(SCRIPT + "x");
    expect([store.s.mdDraft.value, store.s.mdBase.value]).toEqual([SCRIPT + "x", SCRIPT]);
    store.setMdDraft(SCRIPT);
    expect([store.s.mdDraft.value, store.s.mdBase.value]).toEqual([null, null]);

    store.setYamlDraft("slides: []\n");
    store.set({ snapshot: snapshot({ storyboard_yaml: "changed: 1\n" }) });
    expect(store.yamlStale()).toBe(true);
    store.setYamlDraft("slides: [1]\n");
    expect(store.s.yamlBase.value).toBe("slides:\n  - slide: 1\n");
    expect(store.mdStale()).toBe(false);
  });

  it("reverts drafts, bases, problems and repairs", () => {
    const { store } = setup();
    store.setMdDraft("a");
    store.setYamlDraft("b");
    store.set({ sourceProblems: [problem("STORY003", "error")], sourceRepairs: [{ slide: 1, path: "p", line: 1, message: "m" }] });
    store.revertSource();
    const s = store.get();
    expect([s.mdDraft, s.yamlDraft, s.mdBase, s.yamlBase, s.sourceProblems, s.sourceRepairs]).toEqual([null, null, null, null, [], []]);
  });
});

describe("validation while typing", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it("runs 400 ms after the last change of either draft with only the drafted texts", async () => {
    const answer = {
      errors: [problem("STORY003", "error", 3)], warnings: [problem("W1", "warning", 1, "storyboard")],
      repairs: [{ slide: 2, path: "slides[1]", line: 4, message: "fixed" }],
    };
    const { store, transport, busySeen } = setup({ ir_validate: () => answer });
    store.setMdDraft("one");
    await vi.advanceTimersByTimeAsync(300);
    store.setMdDraft("two");
    await vi.advanceTimersByTimeAsync(399);
    expect(transport.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(transport.calls).toEqual([{ cmd: "ir_validate", args: { project_id: "p1", story_md: "two" } }]);
    expect(store.s.sourceProblems.value).toEqual([...answer.errors, ...answer.warnings]);
    expect(store.s.sourceRepairs.value).toEqual(answer.repairs);

    store.setYamlDraft("y: 1");
    await vi.advanceTimersByTimeAsync(200);
    store.setMdDraft("three");
    await vi.advanceTimersByTimeAsync(400);
    expect(transport.calls.slice(1)).toEqual([
      { cmd: "ir_validate", args: { project_id: "p1", story_md: "three", storyboard_yaml: "y: 1" } },
    ]);
    expect(busySeen()).toBe(false);
  });

  it("stops when the drafts are gone and reports a failure in the error banner", async () => {
    const { store, transport } = setup({ ir_validate: () => Promise.reject({ code: "E402", message_key: "error.project.not_found", detail: "x" }) });
    store.setMdDraft("one");
    store.setMdDraft(SCRIPT);
    await vi.advanceTimersByTimeAsync(1000);
    expect(transport.calls).toEqual([]);
    store.setMdDraft("two");
    await vi.advanceTimersByTimeAsync(400);
    expect(store.s.error.value?.code).toBe("E402");
    expect(store.s.mdDraft.value).toBe("two");
  });
});

describe("saveMarkdown", () => {
  it("raises the source conflict for a stale draft and sends nothing", async () => {
    const { store, transport } = setup();
    store.setMdDraft(SCRIPT + "x");
    store.set({ snapshot: snapshot({ story_md: SCRIPT + "\n" }) });
    expect(await store.saveMarkdown()).toBe(false);
    expect(store.s.conflict.value).toEqual({ kind: "source" });
    expect(transport.calls).toEqual([]);
  });

  it("replaces the whole script for a structural draft, cleared when applied", async () => {
    const draft = SCRIPT.replace('title: "Title 1"', 'title: "Opening"');
    const ir = { ...snapshot({ story_md: draft }), notices: [{ slide: 1, message_key: "notice.plan_stale", detail: "" }] };
    const { store, transport } = setup({
      ir_paste_story: () => ({ applied: true, repairs: [], changed_slides: [1], errors: [], warnings: [problem("W", "warning")], ir }),
    });
    store.setMdDraft(draft);
    expect(await store.saveMarkdown()).toBe(true);
    expect(transport.calls).toEqual([{ cmd: "ir_paste_story", args: { project_id: "p1", text: draft, mode: "replace" } }]);
    expect(store.get()).toMatchObject({ mdDraft: null, mdBase: null, sourceProblems: [] });
    expect(store.s.report.value).toEqual({
      kind: "story", applied: true, repairs: [], changed_slides: [1], notices: ir.notices, problems: [problem("W", "warning")],
    });
    expect(store.s.snapshot.value?.story_md).toBe(draft);
  });

  it("keeps a structural draft that was not applied; the pane and the report list the same findings", async () => {
    const draft = SCRIPT + "\n---\nslide: 6\n";
    const errors = [problem("STORY001", "error", 52)];
    const warnings = [problem("STORY005", "warning", 53)];
    const { store } = setup({
      ir_paste_story: () => ({ applied: false, repairs: [], changed_slides: [], errors, warnings, ir: snapshot() }),
    });
    store.setMdDraft(draft);
    expect(await store.saveMarkdown()).toBe(false);
    expect(store.get()).toMatchObject({ mdDraft: draft, mdBase: SCRIPT, sourceProblems: [...errors, ...warnings] });
    expect(store.s.report.value).toMatchObject({ kind: "story", applied: false, problems: [...errors, ...warnings] });
  });

  it("sends one update per changed section in order with the current base hashes", async () => {
    const { store, transport, busySeen } = setup();
    transport.handlers.ir_update_story = (args) => ({
      new_hash: "n", warnings: [], ir: edited(store.get().snapshot!, args.slide as number, args.text as string),
    });
    const draft = SCRIPT.replace("Body of slide 5.", "Five.").replace("Body of slide 2.", "Two.");
    store.setMdDraft(draft);
    expect(await store.saveMarkdown()).toBe(true);
    expect(transport.calls).toEqual([
      { cmd: "ir_update_story", args: { project_id: "p1", slide: 2, text: "Two.", base_hash: "h2" } },
      { cmd: "ir_update_story", args: { project_id: "p1", slide: 5, text: "Five.", base_hash: "h5" } },
    ]);
    const stale = (slide: number) => ({ slide, message_key: "notice.plan_stale", detail: "" });
    expect(store.s.report.value).toEqual({
      kind: "story", applied: true, repairs: [], changed_slides: [2, 5], notices: [stale(2), stale(5)], problems: [],
    });
    expect(store.get()).toMatchObject({ mdDraft: null, mdBase: null, sourceProblems: [] });
    expect(busySeen()).toBe(true);
  });

  it("keeps the draft rebased on the saved part when an update fails in the middle", async () => {
    const diagnostics = [problem("STORY003", "error", 14)];
    const unknownTarget = problem("STORY005", "warning", 14);
    const cases = [
      { code: "E702", key: "error.ir.conflict", conflict: { kind: "source" }, problems: diagnostics },
      // Refused for its text: the whole draft is checked once, and banner and pane list its findings.
      { code: "E401", key: "error.ir.story_invalid", conflict: null, problems: [...diagnostics, unknownTarget] },
    ];
    for (const c of cases) {
      const { store, transport } = setup({ ir_validate: () => ({ errors: diagnostics, warnings: [unknownTarget], repairs: [] }) });
      transport.handlers.ir_update_story = (args) => {
        if (args.slide === 4) throw { code: c.code, message_key: c.key, detail: "slide=4", diagnostics };
        return { new_hash: "n", warnings: [], ir: edited(store.get().snapshot!, args.slide as number, args.text as string) };
      };
      const draft = SCRIPT.replace("Body of slide 1.", "One.").replace("Body of slide 4.", "Four [bad].");
      store.setMdDraft(draft);
      expect(await store.saveMarkdown()).toBe(false);
      const s = store.get();
      expect(s.mdDraft).toBe(draft);
      expect(s.mdBase).toBe(SCRIPT.replace("Body of slide 1.", "One."));
      expect(s.sourceProblems).toEqual(c.problems);
      expect(s.conflict).toEqual(c.conflict);
      expect(s.error?.code).toBe(c.code);
      expect(s.error?.diagnostics).toEqual(c.problems);
      // The next save sends only what is still changed.
      transport.handlers.ir_update_story = (args) => ({
        new_hash: "n", warnings: [], ir: edited(store.get().snapshot!, args.slide as number, args.text as string),
      });
      store.set({ conflict: null });
      expect(await store.saveMarkdown()).toBe(true);
      expect(transport.calls.filter((x) => x.cmd === "ir_update_story").slice(2).map((x) => x.args.slide)).toEqual([4]);
    }
  });

  it("takes the report step at once for a draft without changed sections", async () => {
    const { store, transport } = setup({}, snapshot({ diagnostics: [problem("STORY005", "warning")] }));
    store.setMdDraft(SCRIPT.replace(/\n/g, "\r\n"));
    expect(await store.saveMarkdown()).toBe(true);
    expect(transport.calls).toEqual([]);
    expect(store.s.report.value?.changed_slides).toEqual([]);
    expect(store.s.sourceProblems.value).toEqual([problem("STORY005", "warning")]);
  });
});

describe("saveYaml", () => {
  const yaml = "slides:\n  - slide: 2\n";
  it("applies the replace patch or keeps the draft with the errors", async () => {
    for (const applied of [true, false]) {
      const errors = applied ? [] : [problem("E401", "error", 1, "storyboard")];
      const repairs = [{ slide: 2, path: "slides[0].motion", line: 2, message: "dropped" }];
      const warnings = [{ slide: 2, message_key: "notice.motion_no_target", detail: "" }];
      const { store, transport } = setup({
        ir_update_storyboard: () => ({ applied, new_hash: null, repairs, warnings, errors, ir: snapshot({ storyboard_yaml: applied ? yaml : "slides:\n  - slide: 1\n" }) }),
      });
      store.setYamlDraft(yaml);
      store.set({ sourceRepairs: repairs });
      expect(await store.saveYaml()).toBe(applied);
      expect(transport.calls).toEqual([
        { cmd: "ir_update_storyboard", args: { project_id: "p1", patch: { op: "replace_yaml", yaml } } },
      ]);
      expect(store.s.report.value).toEqual({ kind: "yaml", applied, repairs, changed_slides: [], notices: warnings, problems: errors });
      expect(store.get()).toMatchObject(
        applied ? { yamlDraft: null, yamlBase: null, sourceProblems: [], sourceRepairs: [] } : { yamlDraft: yaml, sourceProblems: errors },
      );
    }
  });
});

describe("banners of a refused source save", () => {
  const bad = [problem("STORY003", "error", 14)];
  const other = [problem("STORY004", "error", 7)];
  const refusal = { code: "E401", message_key: "error.ir.story_invalid", detail: "line 14", diagnostics: bad };
  const draft = SCRIPT.replace("Body of slide 4.", "Four [bad].");

  // Each way a save is refused, leaving the error banner or a refused report behind.
  const refusals = {
    "a slide's update": (t: ReturnType<typeof scriptedTransport>, store: ReturnType<typeof setup>["store"]) => {
      t.handlers.ir_update_story = () => {
        throw refusal;
      };
      store.setMdDraft(draft);
      return store.saveMarkdown();
    },
    "a structural paste": (t: ReturnType<typeof scriptedTransport>, store: ReturnType<typeof setup>["store"]) => {
      t.handlers.ir_paste_story = () => ({ applied: false, repairs: [], changed_slides: [], errors: bad, warnings: [], ir: snapshot() });
      store.setMdDraft(SCRIPT.replace("Title 1", "Title one") + "[bad]");
      return store.saveMarkdown();
    },
    "a storyboard replace": (t: ReturnType<typeof scriptedTransport>, store: ReturnType<typeof setup>["store"]) => {
      t.handlers.ir_update_storyboard = () => ({ applied: false, new_hash: null, repairs: [], warnings: [], errors: bad, ir: snapshot() });
      store.setYamlDraft("slides: [\n");
      return store.saveYaml();
    },
  };
  // What still tells the refusal: the error banner's list, or the refused report's.
  const told = (store: ReturnType<typeof setup>["store"]) => store.get().error?.diagnostics ?? store.get().report?.problems ?? null;

  it.each(Object.keys(refusals))("after %s, a check and a revert retell or clear the banner with the pane", async (name) => {
    const { store, transport } = setup();
    expect(await refusals[name as keyof typeof refusals](transport, store)).toBe(false);
    expect(told(store)).toEqual(bad);
    expect(store.get().report?.applied ?? false).toBe(false);

    // A check finding another error: banner and pane list the same.
    transport.handlers.ir_validate = () => ({ errors: other, warnings: [], repairs: [] });
    await store.validateSource();
    expect(store.get().sourceProblems).toEqual(other);
    expect(told(store)).toEqual(other);
    if (store.get().error) expect(store.get().error?.detail).toBe("");

    // A clean check clears both.
    transport.handlers.ir_validate = () => ({ errors: [], warnings: [], repairs: [] });
    await store.validateSource();
    expect(store.get().sourceProblems).toEqual([]);
    expect(told(store)).toBeNull();

    // Refused again, then reverted: nothing of it is left.
    expect(await refusals[name as keyof typeof refusals](transport, store)).toBe(false);
    expect(told(store)).toEqual(bad);
    store.revertSource();
    expect(told(store)).toBeNull();
    expect(store.get().sourceProblems).toEqual([]);
  });

  it("a check leaves an error the source did not raise", async () => {
    const { store, transport } = setup({ ir_validate: () => ({ errors: [], warnings: [], repairs: [] }) });
    await refusals["a slide's update"](transport, store);
    const unrelated = { code: "E701", message_key: "error.project.io", detail: "disk" };
    store.fail(unrelated);
    await store.validateSource();
    store.revertSource();
    expect(store.get().error).toEqual(unrelated);
  });
});

describe("source conflict", () => {
  it("reload reverts; overwrite moves both bases to the fresh snapshot and saves nothing", async () => {
    const fresh = snapshot({ story_md: SCRIPT + "\nfresh", storyboard_yaml: "fresh: 1\n", slides: [slideView(1)] });
    for (const choice of ["reload", "overwrite"] as const) {
      const { store, transport } = setup({ ir_get: () => fresh });
      store.setMdDraft("mine");
      store.setYamlDraft("mine: 1");
      store.set({ snapshot: snapshot({ story_md: "other" }), conflict: { kind: "source" } });
      await store.resolveConflict(choice);
      expect(transport.calls.map((c) => c.cmd)).toEqual(["ir_get"]);
      const s = store.get();
      expect(s.conflict).toBeNull();
      expect(s.snapshot?.story_md).toBe(fresh.story_md);
      if (choice === "reload") expect([s.mdDraft, s.yamlDraft, s.mdBase, s.yamlBase]).toEqual([null, null, null, null]);
      else {
        expect([s.mdDraft, s.yamlDraft, s.mdBase, s.yamlBase]).toEqual(["mine", "mine: 1", fresh.story_md, fresh.storyboard_yaml]);
        expect(store.mdStale() || store.yamlStale()).toBe(false);
      }
    }
  });
});
