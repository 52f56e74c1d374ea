import { effect } from "@preact/signals";
import { describe, expect, it } from "vitest";
import { createStore } from "../../src/store";
import type { IrSnapshot, SlideView } from "../../src/types";
import { deferred, memoryStorage, scriptedTransport } from "./support";

function makeStore(handlers = {}) {
  const transport = scriptedTransport(handlers);
  const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: memoryStorage(), languages: ["en-US"] });
  return { store, transport };
}

const slide = (n: number, body: string) => ({ slide: n, body }) as SlideView;
const snapshot = (projectId: string, rev: number, bodies: string[], languages = [{ lang: "zh" }]) =>
  ({ project_id: projectId, languages_rev: rev, languages, slides: bodies.map((b, i) => slide(i + 1, b)) }) as unknown as IrSnapshot;

describe("store fields", () => {
  it("starts at the initial values", () => {
    const { store } = makeStore();
    const state = store.get();
    expect(state).toMatchObject({
      projectId: "demo", projectInfo: null, snapshot: null, view: "cards", preparing: null, selected: 1,
      locale: "en-US", busy: false, error: null, conflict: null, report: null, mdDraft: null, yamlDraft: null,
      preview: null, previewingSlide: null, exporting: false, exportProgress: null, exportResult: null,
      voiceCatalog: null, voiceCatalogLang: null, translationNotice: null,
    });
    expect(state.thumbs.size + state.drafts.size + state.undoStack.size + state.audioBySlide.size).toBe(0);
    expect(state.generation).toMatchObject({ running: false, stage: "idle", total: 0, current: null, done: [], voiced: [], warnings: [] });
    expect(store.demoProjectId).toBe("demo");
  });

  it("set writes its fields in one batch, and only readers of a changed field rerun", () => {
    const { store } = makeStore();
    const seen: string[] = [];
    const stopView = effect(() => void seen.push(`view:${store.s.view.value}:${store.s.selected.value}`));
    const stopDrafts = effect(() => void seen.push(`drafts:${store.s.drafts.value.size}`));
    store.set({ view: "source", selected: 4 });
    expect(seen).toEqual(["view:cards:1", "drafts:0", "view:source:4"]);
    stopView();
    stopDrafts();
  });

  it("pid reads the project id at the time it is sent", async () => {
    const { store, transport } = makeStore({ ir_get: () => ({}) });
    const args = store.pid;
    store.set({ projectId: "p-2" });
    await store.api.ir_get(args);
    expect(transport.calls).toEqual([{ cmd: "ir_get", args: { project_id: "p-2" } }]);
  });

  it("commands without arguments are sent with an empty object", async () => {
    const { store, transport } = makeStore({ models_status: () => [] });
    await store.api.models_status();
    expect(transport.calls[0]).toEqual({ cmd: "models_status", args: {} });
  });
});

describe("run and fail", () => {
  it("answers the result on success", async () => {
    const { store } = makeStore();
    expect(await store.run(async () => 7)).toBe(7);
    expect(store.get()).toMatchObject({ busy: false, error: null });
  });

  it("stores the normalised error and answers nothing on failure", async () => {
    const { store } = makeStore();
    const got = await store.run(() => store.api.ir_get(store.pid));
    expect(got).toBeUndefined();
    expect(store.get().error).toEqual({ code: "E000", message_key: "error.unknown", detail: "Command ir_get not found" });
    expect(store.get().busy).toBe(false);
  });

  it("busy is one flag: the first run to end clears it", async () => {
    const { store } = makeStore();
    const a = deferred<number>();
    const b = deferred<number>();
    const first = store.run(() => a.promise);
    const second = store.run(() => b.promise);
    expect(store.get().busy).toBe(true);
    a.resolve(1);
    await first;
    expect(store.get().busy).toBe(false);
    b.resolve(2);
    expect(await second).toBe(2);
  });

  it("fail keeps a record", () => {
    const { store } = makeStore();
    store.fail({ code: "E402", message_key: "error.project.exists", detail: "x" });
    expect(store.get().error).toEqual({ code: "E402", message_key: "error.project.exists", detail: "x" });
  });
});

describe("adopt", () => {
  it("drops drafts equal to their new body and keeps the others", () => {
    const { store } = makeStore();
    store.set({ drafts: new Map([[1, "same"], [2, "edited"], [9, "gone slide"]]) });
    store.adopt(snapshot("p", 1, ["same", "saved"]));
    expect([...store.get().drafts]).toEqual([[2, "edited"], [9, "gone slide"]]);
  });

  const held = snapshot("p", 5, ["a"], [{ lang: "zh" }, { lang: "en" }]);
  const cases = [
    { name: "same project, higher held revision keeps the languages", next: snapshot("p", 3, ["b"]), langs: 2, rev: 5 },
    { name: "same project, lower held revision is replaced", next: snapshot("p", 7, ["b"]), langs: 1, rev: 7 },
    { name: "equal revision is replaced", next: snapshot("p", 5, ["b"]), langs: 1, rev: 5 },
    { name: "another project is replaced whole", next: snapshot("q", 1, ["b"]), langs: 1, rev: 1 },
  ];
  it.each(cases)("$name", ({ next, langs, rev }) => {
    const { store } = makeStore();
    store.set({ snapshot: held });
    store.adopt(next);
    const got = store.get().snapshot!;
    expect(got.languages.length).toBe(langs);
    expect(got.languages_rev).toBe(rev);
    expect(got.slides[0].body).toBe("b");
  });
});

describe("helpers", () => {
  it("transient, storyReport, clearSource and setPreparing", () => {
    const { store } = makeStore();
    expect(store.transient({ message_key: "notice.plan_stale", detail: "" })).toBe(true);
    expect(store.transient({ message_key: "notice.motion_no_target", detail: "" })).toBe(false);
    const notices = [{ slide: 2, message_key: "notice.plan_stale", detail: "" }];
    expect(store.storyReport([2, 3], notices)).toEqual({
      kind: "story", applied: true, repairs: [], changed_slides: [2, 3], notices, problems: [],
    });
    store.set({ mdDraft: "m", yamlDraft: "y", mdBase: "mb", yamlBase: "yb", sourceProblems: [{} as never] });
    store.clearSource();
    expect(store.get()).toMatchObject({ mdDraft: null, yamlDraft: null, mdBase: null, yamlBase: null, sourceProblems: [], sourceRepairs: [] });
    store.setPreparing("status.opening");
    expect(store.get().preparing).toBe("status.opening");
    store.setPreparing(null);
    expect(store.get().preparing).toBeNull();
  });
});
