import { describe, expect, it } from "vitest";
import { createStore } from "../../src/store";
import { makeTranslator } from "../../src/i18n";
import { IDLE_GENERATION, type Generation } from "../../src/store/context";
import { importWarnings, mergeWarnings, needsGeneration, progressed, type ProjectProgress } from "../../src/store/project";
import type { IrSnapshot, SlideView, WorkGeneration } from "../../src/types";
import { deferred, flush, memoryStorage, scriptedTransport } from "./support";

const slide = (over: Partial<SlideView>): SlideView =>
  ({ slide: 1, has_section: true, body: "Intro [focus: chart]", spoken_text: "Intro", elements: [], ...over }) as SlideView;
const snap = (...slides: SlideView[]) => ({ project_id: "p", slides }) as unknown as IrSnapshot;

describe("restart test of an opened project", () => {
  const aliased = [{ id: "el_1", kind: "chart", text: "", aliases: ["chart"] }] as SlideView["elements"];
  const cases: { name: string; state: string; slides: SlideView[]; want: boolean }[] = [
    { name: "narrated with focus, no ellipsis, no raw id, even while scripting", state: "scripting", slides: [slide({ elements: aliased }), slide({ slide: 2, body: "Plain", elements: [] })], want: false },
    { name: "'...' in a body of an unfinished project", state: "storyboarding", slides: [slide({ body: "Wait... [focus: chart]" })], want: true },
    { name: "'…' in a body", state: "storyboarding", slides: [slide({ body: "Wait… [focus: chart]" })], want: true },
    { name: "empty body while unfinished", state: "voicing", slides: [slide({ body: "  " })], want: true },
    { name: "directives without words while unfinished", state: "analyzing", slides: [slide({ body: "[reveal: pic_4 | fade]\n[next]", spoken_text: "" })], want: true },
    { name: "aliased element without a focus directive", state: "storyboarding", slides: [slide({ body: "Look here", elements: aliased })], want: true },
    { name: "a slide without a section never counts", state: "created", slides: [slide({ has_section: false, body: "" , spoken_text: "el_12"})], want: false },
    { name: "raw id at the start", state: "voicing", slides: [slide({ spoken_text: "el_12 shows growth" })], want: true },
    { name: "raw id after a blank", state: "voicing", slides: [slide({ spoken_text: "See el_a7 here" })], want: true },
    { name: "raw id after punctuation", state: "voicing", slides: [slide({ spoken_text: "(el_3)" })], want: true },
    { name: "el_ after a letter", state: "voicing", slides: [slide({ spoken_text: "model_el_3" })], want: false },
    { name: "el_ after a digit", state: "voicing", slides: [slide({ spoken_text: "x9el_3" })], want: false },
    { name: "el_ after an underscore", state: "voicing", slides: [slide({ spoken_text: "a_el_3" })], want: false },
    { name: "el_ without letters or digits after it", state: "voicing", slides: [slide({ spoken_text: "an el_ alone" })], want: false },
  ];
  // Past generation, no narration starts a run by itself: a person may have written it.
  const written = [
    slide({ body: "We sold more this year.", spoken_text: "We sold more this year.", elements: aliased }),
    slide({ slide: 2, body: "", spoken_text: "" }),
    slide({ slide: 3, body: "Wait... el_12", spoken_text: "Wait... el_12" }),
    slide({ slide: 4, body: "[reveal: pic_4 | fade]", spoken_text: "" }),
  ];
  for (const state of ["timeline_ready", "rendering", "done", "failed", "cancelled"]) {
    cases.push({ name: `any narration in ${state}`, state, slides: written, want: false });
  }
  cases.push({ name: "the same narration in storyboarding", state: "storyboarding", slides: written, want: true });
  it.each(cases)("$name", ({ state, slides, want }) => expect(needsGeneration(state, snap(...slides))).toBe(want));
});

const ev = (over: Partial<ProjectProgress>): ProjectProgress => ({
  project_id: "p", slide: 1, total: 3, stage: "scripting", voicing: false, message_key: null, detail: null, ...over,
});

describe("progress events", () => {
  it("slide null changes only the total", () => {
    const g = { ...IDLE_GENERATION, stage: "voicing" as const, current: 2, done: [1] };
    expect(progressed(g, ev({ slide: null, total: 9, stage: "ready" }))).toEqual({ ...g, total: 9 });
  });

  it("ready twice leaves the slide once in done and voiced; other stages set current and running", () => {
    let g = progressed(IDLE_GENERATION, ev({ slide: 2, stage: "voicing" }));
    expect(g).toMatchObject({ current: 2, running: true, stage: "voicing" });
    g = progressed(g, ev({ slide: 2, stage: "ready", voicing: true }));
    g = progressed(g, ev({ slide: 2, stage: "ready", voicing: true }));
    g = progressed(g, ev({ slide: 1, stage: "ready", voicing: false }));
    expect(g).toMatchObject({ done: [1, 2], voiced: [2], current: null, running: true, stage: "ready" });
  });

  it("a warning for a slide replaces the held one and moves to the end", () => {
    let g = progressed(IDLE_GENERATION, ev({ slide: 1, message_key: "error.tts.voice", detail: "a" }));
    g = progressed(g, ev({ slide: 2, message_key: "error.tts.failed" }));
    g = progressed(g, ev({ slide: 1, message_key: "error.tts.busy", detail: "b" }));
    expect(g.warnings).toEqual([
      { slide: 2, message_key: "error.tts.failed" },
      { slide: 1, message_key: "error.tts.busy", detail: "b" },
    ]);
  });

  it("the store ignores another project's event and reloads after ready", async () => {
    const t = scriptedTransport({ ir_get: () => snap(slide({})), project_thumbnails: () => [], project_audio_state: () => [] });
    const store = createStore({ invoke: t.invoke, listen: t.listen, storage: memoryStorage(), languages: ["en-US"] });
    store.set({ projectId: "p", thumbs: new Map([[1, "data:x"]]) });
    store.onProjectProgress(ev({ project_id: "q", slide: 1, stage: "ready" }));
    expect(store.get().generation).toBe(IDLE_GENERATION);
    store.onProjectProgress(ev({ slide: 1, stage: "ready" }));
    await flush();
    expect(store.get().generation.done).toEqual([1]);
    expect(t.calls.map((c) => c.cmd)).toEqual(["ir_get", "project_audio_state"]);
  });
});

describe("generateProject", () => {
  const view = { project_id: "p", project_path: "/x/p.tavpro", name: "Deck", state: "created", subtitles: true, template_default: "data_focus_v1" };

  function setup(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
    const t = scriptedTransport({ ir_get: () => snap(slide({})), project_thumbnails: () => [], project_audio_state: () => [], ...handlers });
    const store = createStore({ invoke: t.invoke, listen: t.listen, storage: memoryStorage(), languages: ["en-US"] });
    store.set({ projectId: "p", projectInfo: view });
    return { t, store };
  }

  it("a first run imports, loads, generates and merges the warnings", async () => {
    const { t, store } = setup({
      project_import: () => ({
        pages: 4,
        warnings: [{ code: "E103", message: "no CJK font" }, { code: "E103", message: "second" }],
      }),
      project_generate: () => ({
        slides: 3,
        warnings: [
          { slide: 2, message_key: "error.tts.voice", detail: "x" },
          { slide: 1, message_key: "error.tts.failed" },
          { slide: 2, message_key: "error.tts.busy" },
        ],
      }),
    });
    const stages: string[] = [];
    store.s.generation.subscribe((g) => stages.push(`${g.stage}:${g.total}`));
    await store.generateProject();
    expect(t.calls.map((c) => c.cmd).filter((c) => c.startsWith("project_") && c !== "project_thumbnails" && c !== "project_audio_state")).toEqual(["project_import", "project_generate", "project_open"]);
    expect(stages).toContain("importing:0");
    expect(stages).toContain("scripting:4");
    const g = store.get().generation;
    expect(g).toMatchObject({ running: false, stage: "ready", total: 3, current: null });
    expect(g.warnings).toEqual([
      { message_key: "generation.cjkMissing", detail: "no CJK font" },
      { message_key: "generation.cjkMissing", detail: "second" },
      { slide: 2, message_key: "error.tts.busy" },
      { slide: 1, message_key: "error.tts.failed" },
    ]);
    expect(store.get().busy).toBe(false);
  });

  it("a summary of 0 slides empties done; the generation commands leave busy alone", async () => {
    let busyWhileGenerating: boolean | null = null;
    const { store } = setup({
      project_generate: () => {
        busyWhileGenerating = store.get().busy;
        return { slides: 0, warnings: [] };
      },
    });
    store.set({ projectInfo: { ...view, state: "scripting" } });
    const pending = store.generateProject();
    store.set({ generation: { ...store.get().generation, done: [1, 2] } });
    await pending;
    expect(store.get().generation).toMatchObject({ done: [], total: 0, stage: "ready" });
    expect(busyWhileGenerating).toBe(false);
  });

  it("an import failure ends failed with the error in the banner", async () => {
    const { store } = setup({
      project_import: () => {
        throw { code: "E101", message_key: "error.project.import_failed", detail: "bad zip" };
      },
    });
    await store.generateProject();
    expect(store.get().generation.stage).toBe("failed");
    expect(store.get().error).toEqual({ code: "E101", message_key: "error.project.import_failed", detail: "bad zip" });
  });

  it("a retry after a failed generation does not import again; after a completed run the held view is the core's", async () => {
    let generateFails = true;
    let phase = "analyzing";
    const { t, store } = setup({
      project_import: () => ({ pages: 1, warnings: [] }),
      project_generate: () => {
        if (generateFails) throw { code: "E204", message_key: "error.project.draft_failed", detail: "join" };
        phase = "timeline_ready";
        return { slides: 1, warnings: [] };
      },
      project_open: (a) => (a.project_path === view.project_path ? { ...view, state: phase } : null),
    });
    const sent = () => t.calls.map((c) => c.cmd).filter((c) => ["project_import", "project_open", "project_generate"].includes(c));
    await store.generateProject();
    expect(sent()).toEqual(["project_import", "project_generate"]);
    expect(store.get().generation.stage).toBe("failed");
    expect(store.get().projectInfo).toEqual(view);

    generateFails = false;
    t.calls.length = 0;
    await store.generateProject();
    expect(sent()).toEqual(["project_generate", "project_open"]);
    expect(store.get().generation.stage).toBe("ready");
    expect(store.get().projectInfo).toEqual({ ...view, state: "timeline_ready" });
  });

  it("a view the core cannot answer after the run leaves the held one", async () => {
    const { store } = setup({
      project_import: () => ({ pages: 1, warnings: [] }),
      project_generate: () => ({ slides: 1, warnings: [] }),
      project_open: () => {
        throw { code: "E701", message_key: "error.project.io", detail: "gone" };
      },
    });
    await store.generateProject();
    expect(store.get().projectInfo).toEqual(view);
    expect(store.get().error).toBeNull();
  });

  it("closing during a run: the close shows at once, the project's 'not found' answers are never reported", async () => {
    const closed = deferred<null>();
    const generating = deferred<unknown>();
    const notFound = { code: "E402", message_key: "error.project.not_found", detail: "project_id=p" };
    let open = true;
    const { t, store } = setup({
      project_import: () => ({ pages: 2, warnings: [] }),
      project_generate: () => generating.promise,
      project_close: () => closed.promise.then((v) => ((open = false), v)),
      // Once the shell has closed the project its commands answer "not found".
      ir_get: (a) => {
        if (a.project_id === "p" && !open) throw notFound;
        return { ...snap(slide({})), project_id: String(a.project_id) };
      },
      project_thumbnails: () => {
        if (!open) throw notFound;
        return [];
      },
      demo_thumbnails: () => [],
    });
    const run = store.generateProject();
    await expect.poll(() => t.calls.some((c) => c.cmd === "project_generate")).toBe(true);

    const back = store.closeProject();
    expect(store.get().closing).toBe("p");
    const before = t.calls.length;
    const stages: string[] = [];
    const stop = store.s.generation.subscribe((g) => stages.push(g.stage));
    t.emit("project:progress", ev({ project_id: "p", slide: 1, total: 2, stage: "ready" }));
    await flush();
    // A project on its way out loads nothing more.
    expect(t.calls.slice(before).filter((c) => c.cmd === "ir_get" || c.cmd === "project_thumbnails")).toEqual([]);

    closed.resolve(null);
    generating.reject(notFound);
    expect(await back).toBe(true);
    await run;
    expect(store.get()).toMatchObject({ closing: null, projectInfo: null, projectId: "demo", error: null });
    expect(store.get().generation).toEqual(IDLE_GENERATION);
    // The close stopped the run, and says so once.
    expect(store.get().leftNotice).toEqual({ message_key: "generation.stopped", serial: 1 });
    // The run the close ended is not shown as failed on its way out.
    stop();
    expect(stages).not.toContain("failed");

    // A late answer for the closed project is not reported either; another project's is.
    store.fail(notFound);
    expect(store.get().error).toBeNull();
    store.fail({ ...notFound, detail: "project_id=q" });
    expect(store.get().error?.detail).toBe("project_id=q");
  });

  it("a close the shell has already done counts as closed; another refusal keeps the project", async () => {
    const cases = [
      { refusal: { code: "E402", message_key: "error.project.not_found", detail: "project_id=p" }, closed: true },
      { refusal: { code: "E701", message_key: "error.project.io", detail: "lock" }, closed: false },
    ];
    for (const c of cases) {
      const { store } = setup({
        project_close: () => {
          throw c.refusal;
        },
        demo_thumbnails: () => [],
      });
      expect(await store.closeProject()).toBe(c.closed);
      expect(store.get().closing).toBeNull();
      expect(store.get().projectInfo === null).toBe(c.closed);
      expect(store.get().error).toEqual(c.closed ? null : c.refusal);
      // A later "not found" of a project that stayed open is reported: another window closed it.
      if (!c.closed) {
        store.fail({ code: "E402", message_key: "error.project.not_found", detail: "project_id=p" });
        expect(store.get().projectInfo).toBeNull();
        expect(store.get().leftNotice?.message_key).toBe("project.closedElsewhere");
      }
    }
  });

  it("a failed import is imported again by the retry", async () => {
    let importFails = true;
    const { t, store } = setup({
      project_import: () => {
        if (importFails) throw { code: "E101", message_key: "error.project.import_failed", detail: "bad zip" };
        return { pages: 1, warnings: [] };
      },
      project_generate: () => ({ slides: 1, warnings: [] }),
      // The core's view after the failed import: read after a failed run, the retry would skip it.
      project_open: () => ({ ...view, state: importFails ? "failed" : "timeline_ready" }),
    });
    await store.generateProject();
    expect(t.calls.some((c) => c.cmd === "project_generate")).toBe(false);
    expect(store.get().generation.stage).toBe("failed");

    importFails = false;
    await store.generateProject();
    expect(t.calls.filter((c) => c.cmd === "project_import")).toHaveLength(2);
    expect(store.get().generation.stage).toBe("ready");
    expect(store.get().error).toBeNull();
  });

  it("an import refused while the project's video is exported shows the refusal alone; the retry after it imports", async () => {
    const refusal = { code: "E702", message_key: "error.project.export_running", detail: "p" };
    let exporting = true;
    const { t, store } = setup({
      project_import: () => {
        if (exporting) throw refusal;
        return { pages: 1, warnings: [] };
      },
      project_generate: () => ({ slides: 1, warnings: [] }),
      project_open: () => view,
    });
    // The record held before the run, shown again unchanged: nothing ran.
    const earlier = { ...IDLE_GENERATION, stage: "failed" as const, total: 3, done: [1] };
    for (const before of [IDLE_GENERATION, earlier]) {
      store.set({ generation: before, error: null });
      await store.generateProject();
      expect(store.get().error).toEqual(refusal);
      expect(store.get().generation).toEqual(before);
      expect(t.calls.some((c) => c.cmd === "project_generate")).toBe(false);
    }
    exporting = false;
    await store.generateProject();
    expect(t.calls.filter((c) => c.cmd === "project_import")).toHaveLength(3);
    expect(store.get().generation.stage).toBe("ready");
    expect(store.get().error).toBeNull();
  });

  it("a run another window's close stopped says only that the project was closed there, whatever the run answered", async () => {
    const notFound = { code: "E402", message_key: "error.project.not_found", detail: "project_id=p" };
    const stopped = [
      { step: "project_import", error: { code: "E101", message_key: "error.project.import_failed", detail: "PPTX import failed: E101 the import was stopped" } },
      { step: "project_generate", error: { code: "E505", message_key: "error.project.generation_cancelled", detail: "" } },
    ];
    for (const { step, error } of stopped) {
      const errors: unknown[] = [];
      const { store } = setup({
        project_import: () => {
          if (step === "project_import") throw error;
          return { pages: 1, warnings: [] };
        },
        project_generate: () => {
          throw error;
        },
        // Closed in the shell once the run has answered.
        ir_get: (a) => {
          if (a.project_id === "p" && store.get().generation.total > 0 === (step === "project_generate")) throw notFound;
          return { ...snap(slide({})), project_id: String(a.project_id) };
        },
        demo_thumbnails: () => [],
      });
      store.s.error.subscribe((e) => e && errors.push(e));
      await store.generateProject();
      await expect.poll(() => store.get().projectInfo).toBeNull();
      expect(errors, step).toEqual([]);
      expect(store.get().leftNotice?.message_key).toBe("project.closedElsewhere");
      expect(store.get().generation).toEqual(IDLE_GENERATION);
    }
  });

  it("Back says the generation stopped when one ran, driven by the page or followed, and nothing otherwise", async () => {
    const running = { ...IDLE_GENERATION, running: true, stage: "scripting" as const, total: 3, current: 2 };
    for (const [name, generation, said] of [
      ["a run the page follows", running, "generation.stopped"],
      ["an ended run", { ...running, running: false, stage: "ready" as const, current: null }, undefined],
      ["no run", IDLE_GENERATION, undefined],
    ] as const) {
      const { store } = setup({ project_close: () => null, ir_get: () => ({ ...snap(slide({})), project_id: "demo" }), demo_thumbnails: () => [] });
      store.set({ generation });
      expect(await store.closeProject(), name).toBe(true);
      expect(store.get().leftNotice?.message_key, name).toBe(said);
    }
  });

  it("a project left during the import leaves the new project's record untouched", async () => {
    const gate = deferred<unknown>();
    const { store, t } = setup({ project_import: () => gate.promise, project_generate: () => ({ slides: 1 }) });
    const run = store.generateProject();
    await flush();
    store.set({ projectId: "other", generation: IDLE_GENERATION });
    gate.resolve({ pages: 2, warnings: [] });
    await run;
    expect(store.get().generation).toBe(IDLE_GENERATION);
    expect(t.calls.some((c) => c.cmd === "project_generate")).toBe(false);
  });
});

describe("a generation under way in the core", () => {
  const view = { project_id: "p", project_path: "/x/p.tavpro", name: "Deck", state: "scripting", subtitles: true, template_default: "data_focus_v1" };
  const work = (generation: Partial<WorkGeneration> | null) => ({
    project_id: "p",
    export: null,
    generation: generation && {
      run: 5, running: true, step: "generate", stage: "scripting", total: 3, current: 2, done: [1], voiced: [1],
      warnings: [{ slide: 1, message_key: "error.tts.busy", detail: "model slot" }], text_drafts: [], imported: null, summary: null, error: null,
      ...generation,
    },
  });
  const FONT = { code: "E103", message: "no CJK font" };

  // A store opening the project "p" whose narration is still to be written, the core answering `held`.
  function opened(held: unknown, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    const t = scriptedTransport({
      project_open: () => view, ir_get: () => snap(slide({ body: "" })), project_thumbnails: () => [], project_audio_state: () => [],
      project_work: () => held, ...handlers,
    });
    const store = createStore({ invoke: t.invoke, listen: t.listen, storage: memoryStorage(), languages: ["en-US"] });
    return { t, store };
  }
  const sent = (t: ReturnType<typeof scriptedTransport>, cmd: string) => t.calls.filter((c) => c.cmd === cmd);

  it("a page that opens the project while it is generated follows that run and starts none; its end shows the finished project", async () => {
    const { t, store } = opened(work({}));
    expect(await store.openProject("/x/p.tavpro")).toBe(true);
    await flush();
    expect(store.get().generation).toMatchObject({ running: true, stage: "scripting", total: 3, current: 2, done: [1] });
    expect(store.get().generation.warnings).toEqual([{ slide: 1, message_key: "error.tts.busy", detail: "model slot" }]);
    expect(sent(t, "project_generate")).toEqual([]);
    expect(sent(t, "project_import")).toEqual([]);

    t.emit("project:progress", ev({ project_id: "p", slide: 2, stage: "ready", voicing: true }));
    const loads = sent(t, "ir_get").length;
    t.emit("project:work", work({ running: false, stage: "ready", current: null, done: [1, 2, 3], voiced: [1, 2, 3], summary: { slides: 3, warnings: [] } }));
    await flush();
    expect(store.get().generation).toMatchObject({ running: false, stage: "ready", done: [1, 2, 3], current: null });
    expect(sent(t, "ir_get").length).toBeGreaterThan(loads);
    expect(sent(t, "project_open")).toHaveLength(2);
    expect(sent(t, "project_work").filter((c) => c.args.seen_generation === 5)).toHaveLength(1);
    // Told again (a second page's ack crossing it), it is shown no second time.
    t.emit("project:work", work({ running: false, stage: "ready", summary: { slides: 3, warnings: [] } }));
    await flush();
    expect(sent(t, "project_work").filter((c) => c.args.seen_generation === 5)).toHaveLength(1);
  });

  it("a first run whose import ended with no page to go on goes on from the page that opens it", async () => {
    const imported = { pages: 3, warnings: [FONT] };
    const { t, store } = opened(work({ step: "import", running: false, stage: "scripting", current: null, done: [], voiced: [], warnings: [], imported }), {
      project_generate: () => ({ slides: 3, warnings: [] }),
    });
    expect(await store.openProject("/x/p.tavpro")).toBe(true);
    await expect.poll(() => store.get().generation.stage).toBe("ready");
    expect(sent(t, "project_import")).toEqual([]);
    expect(sent(t, "project_generate")).toHaveLength(1);
    expect(store.get().generation.warnings).toEqual([{ message_key: "generation.cjkMissing", detail: "no CJK font" }]);
  });

  it("a run that failed while no page watched says why, and its retry imports the deck again when the import failed", async () => {
    const error = { code: "E101", message_key: "error.project.import_failed", detail: "bad zip" };
    const { t, store } = opened(work({ step: "import", running: false, stage: "failed", current: null, done: [], voiced: [], warnings: [], error }), {
      project_import: () => ({ pages: 1, warnings: [] }), project_generate: () => ({ slides: 1, warnings: [] }),
    });
    await store.openProject("/x/p.tavpro");
    await flush();
    expect(store.get().generation).toMatchObject({ running: false, stage: "failed" });
    expect(store.get().error).toEqual(error);
    await store.generateProject();
    expect(sent(t, "project_import")).toHaveLength(1);
  });

  it("the page that drives the run shows its answer once, whatever the core tells meanwhile", async () => {
    const held = deferred<unknown>();
    const t = scriptedTransport({ ir_get: () => snap(slide({})), project_thumbnails: () => [], project_audio_state: () => [], project_generate: () => held.promise, project_open: () => view });
    const store = createStore({ invoke: t.invoke, listen: t.listen, storage: memoryStorage(), languages: ["en-US"] });
    store.set({ projectId: "p", projectInfo: view });
    await store.ensureSubscribed();
    const run = store.generateProject();
    await flush();
    t.emit("project:work", work({}));
    t.emit("project:work", work({ running: false, stage: "ready", summary: { slides: 3, warnings: [] } }));
    await flush();
    expect(store.get().generation.running).toBe(true);
    expect(sent(t, "project_open")).toEqual([]);
    held.resolve({ slides: 3, warnings: [] });
    await run;
    expect(store.get().generation).toMatchObject({ running: false, stage: "ready" });
    expect(sent(t, "project_open")).toHaveLength(1);
    expect(sent(t, "project_work").filter((c) => c.args.seen_generation === 5)).toHaveLength(1);
  });
});

describe("an open project the shell no longer has", () => {
  const view = { project_id: "p", project_path: "/x/p.tavpro", name: "Deck", state: "done", subtitles: true, template_default: "data_focus_v1" };
  const gone = { code: "E402", message_key: "error.project.not_found", detail: "project folder is gone: /x/p.tavpro" };

  function setup(failure: Record<string, unknown>) {
    const demo = { project_id: "demo", slides: [slide({})] } as unknown as IrSnapshot;
    const t = scriptedTransport({
      ir_get: (a) => {
        if (a.project_id === "p") throw failure;
        return demo;
      },
      demo_thumbnails: () => [], project_thumbnails: () => [], project_audio_state: () => [], voice_catalog: () => null,
    });
    const store = createStore({ invoke: t.invoke, listen: t.listen, storage: memoryStorage(), languages: ["en-US"] });
    store.set({ projectId: "p", projectInfo: view, snapshot: snap(slide({ body: "Held narration" })) });
    return { t, store };
  }

  // Not registered with its folder in place: another window closed it, which is said instead.
  const cases: { name: string; failure: Record<string, unknown>; leaves: boolean; said?: string }[] = [
    { name: "its folder is gone", failure: gone, leaves: true },
    { name: "its id is not registered", failure: { ...gone, detail: "project_id=p" }, leaves: true, said: "project.closedElsewhere" },
    { name: "another project's id", failure: { ...gone, detail: "project_id=q" }, leaves: false },
    { name: "another error", failure: { code: "E701", message_key: "error.project.io", detail: "x" }, leaves: false },
  ];
  it.each(cases)("$name", async ({ failure, leaves, said }) => {
    const { t, store } = setup(failure);
    await store.load();
    await flush();
    expect(store.get().error).toEqual(said ? null : failure);
    expect(store.get().leftNotice?.message_key).toBe(said);
    if (leaves) {
      expect(store.get().projectInfo).toBeNull();
      expect(store.get().projectId).toBe("demo");
      expect(store.get().snapshot?.project_id).toBe("demo");
      expect(t.calls.some((c) => c.cmd === "project_close")).toBe(false);
    } else {
      expect(store.get().projectInfo).toEqual(view);
      expect(store.get().projectId).toBe("p");
    }
  });
});

describe("a project's close told by the core", () => {
  const view = { project_id: "p", project_path: "/x/p.tavpro", name: "Deck", state: "scripting", subtitles: true, template_default: "data_focus_v1" };
  const closed = (id: string) => ({ project_id: id, export: null, generation: null, closed: true });
  const following = { ...IDLE_GENERATION, running: true, stage: "scripting" as const, total: 3, current: 2, done: [1] };

  // A page showing "p" while it follows its generation; its folder answers `atFolder`.
  async function shown(atFolder: string | null, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    const demo = { project_id: "demo", slides: [slide({})] } as unknown as IrSnapshot;
    const t = scriptedTransport({
      ir_get: () => demo, demo_thumbnails: () => [], project_thumbnails: () => [], project_audio_state: () => [], voice_catalog: () => null,
      project_work: (a) => ({ project_id: a.project_path === view.project_path ? atFolder : null, export: null, generation: null }),
      ...handlers,
    });
    const store = createStore({ invoke: t.invoke, listen: t.listen, storage: memoryStorage(), languages: ["en-US"] });
    store.set({ projectId: "p", projectInfo: view, generation: following });
    await store.ensureSubscribed();
    const errors: unknown[] = [];
    store.s.error.subscribe((e) => e && errors.push(e));
    return { t, store, errors };
  }
  const asked = (t: ReturnType<typeof scriptedTransport>) => t.calls.filter((c) => c.cmd === "project_work").map((c) => c.args);

  it.each([
    { name: "closed by another page", told: "p", atFolder: null, leaves: true },
    { name: "opened again since", told: "p", atFolder: "p", leaves: false },
    { name: "another project closed", told: "q", atFolder: null, leaves: false },
  ])("$name", async ({ told, atFolder, leaves }) => {
    const { t, store, errors } = await shown(atFolder);
    t.emit("project:work", closed(told));
    await flush();
    await flush();
    expect(asked(t)).toEqual(told === "p" ? [{ project_path: view.project_path }] : []);
    if (leaves) {
      expect(store.get()).toMatchObject({ projectInfo: null, projectId: "demo", error: null });
      expect(store.get().generation).toEqual(IDLE_GENERATION);
      expect(store.get().leftNotice?.message_key).toBe("project.closedElsewhere");
    } else {
      expect(store.get()).toMatchObject({ projectInfo: view, projectId: "p", generation: following, leftNotice: null });
    }
    expect(errors).toEqual([]);
    expect(t.calls.some((c) => c.cmd === "project_close")).toBe(false);
  });

  it("the page that closes the project says only what its own close says", async () => {
    const answer = deferred<unknown>();
    const { t, store, errors } = await shown(null, { project_close: () => answer.promise });
    const back = store.closeProject();
    await flush();
    // The core tells every page before it answers the close.
    t.emit("project:work", closed("p"));
    await flush();
    answer.resolve(null);
    expect(await back).toBe(true);
    await flush();
    expect(store.get().projectInfo).toBeNull();
    expect(store.get().leftNotice).toEqual({ message_key: "generation.stopped", serial: 1 });
    expect(asked(t)).toEqual([]);
    expect(errors).toEqual([]);
  });
});

describe("font warnings of the import", () => {
  const hebrew = "no installed font has glyphs for Hebrew text (8 characters, first U+05E9; rendered as missing-glyph boxes)";
  const arabic = "no installed font has glyphs for Arabic text (6 characters, first U+0645; rendered as missing-glyph boxes)";
  const symbols = "no installed font has glyphs for symbols (1 character, first U+1F600; rendered as missing-glyph boxes)";
  const oldItalic = "no installed font has glyphs for Old Italic text (2 characters, first U+10300; rendered as missing-glyph boxes)";
  const cyrillic = "no installed font has glyphs for Cyrillic text (3 characters, first U+0416; rendered as missing-glyph boxes)";
  const cjkDeck = "deck has CJK text but the PDF uses no CJK font (fonts: DejaVuSans)";
  const cjkSlide = "CJK text drawn with non-CJK font(s) DejaVuSans (rendered as missing-glyph boxes)";
  const han = "no installed font has glyphs for Han text (1 character, first U+3007; rendered as missing-glyph boxes)";
  const hangul = "no installed font has glyphs for Hangul text (2 characters, first U+D55C; rendered as missing-glyph boxes)";

  it("every E103 warning is kept in order, a glyph warning with its script and a font to install", () => {
    const answer = [
      { code: "E103", slide: null, message: cjkDeck },
      { code: "E103", slide: 1, message: cjkSlide },
      { code: "E103", slide: 2, message: hebrew },
      { code: "E103", slide: 2, message: arabic },
      { code: "E999", slide: 2, message: "not a font warning" },
      { code: "E103", slide: 3, message: symbols },
      { code: "E103", slide: 3, message: oldItalic },
      { code: "E103", slide: 4, message: cyrillic },
      { code: "E103", slide: 5, message: han },
      { code: "E103", slide: 5, message: hangul },
    ];
    const warnings = importWarnings(answer);
    expect(warnings).toEqual([
      { message_key: "generation.cjkMissing", detail: cjkDeck },
      { slide: 1, message_key: "generation.cjkMissing", detail: cjkSlide },
      { slide: 2, message_key: "generation.glyphsMissing", params: { script: "Hebrew", font: "Noto Sans Hebrew" }, detail: hebrew },
      { slide: 2, message_key: "generation.glyphsMissing", params: { script: "Arabic", font: "Noto Sans Arabic" }, detail: arabic },
      { slide: 3, message_key: "generation.symbolsMissing", detail: symbols },
      { slide: 3, message_key: "generation.glyphsMissing", params: { script: "Old Italic", font: "Noto Sans Old Italic" }, detail: oldItalic },
      { slide: 4, message_key: "generation.glyphsMissing", params: { script: "Cyrillic", font: "Noto Sans" }, detail: cyrillic },
      // Characters of the CJK scripts that the CJK audit does not count: a CJK font draws them.
      { slide: 5, message_key: "generation.cjkMissing", detail: han },
      { slide: 5, message_key: "generation.cjkMissing", detail: hangul },
    ]);
    const en = makeTranslator("en-US");
    expect(en.dyn(warnings[2].message_key, warnings[2].params)).toBe(
      "No installed font has glyphs for Hebrew text, so it shows as empty boxes in the slide images; install a font that covers it, such as Noto Sans Hebrew.",
    );
    expect(importWarnings(undefined)).toEqual([]);
    expect(importWarnings([null, { code: "E103" }])).toEqual([{ message_key: "generation.cjkMissing" }]);
  });

  it("an embedded font that cannot be used is named, not taken for a missing CJK font", () => {
    const unusable =
      'the deck\'s embedded font "Tvrl Broken Face" (regular) cannot be used: the font data is cut short; its text is drawn with a stand-in';
    const warnings = importWarnings([{ code: "E103", slide: null, message: unusable }]);
    expect(warnings).toEqual([
      { message_key: "generation.embeddedFontUnusable", params: { font: "Tvrl Broken Face" }, detail: unusable },
    ]);
    for (const lang of ["en-US", "ja-JP", "zh-CN"] as const) {
      expect(makeTranslator(lang).dyn(warnings[0].message_key, warnings[0].params)).toContain("Tvrl Broken Face");
    }
  });

  it("a slide's voicing warnings replace each other but never its font warnings", () => {
    const fonts = importWarnings([
      { code: "E103", slide: 2, message: hebrew },
      { code: "E103", slide: 2, message: arabic },
      { code: "E103", slide: null, message: cjkDeck },
    ]);
    let g: Generation = { ...IDLE_GENERATION, warnings: fonts };
    g = progressed(g, ev({ slide: 2, stage: "ready", message_key: "error.tts.voice", detail: "a" }));
    g = progressed(g, ev({ slide: 2, stage: "ready", message_key: "error.tts.failed", detail: "b" }));
    expect(g.warnings).toEqual([...fonts, { slide: 2, message_key: "error.tts.failed", detail: "b" }]);
    const merged = mergeWarnings(g.warnings, [
      { slide: 2, message_key: "error.tts.failed", detail: "b" },
      { message_key: "error.tts.busy" },
    ]);
    expect(merged).toEqual([...fonts, { slide: 2, message_key: "error.tts.failed", detail: "b" }, { message_key: "error.tts.busy" }]);
  });
});
