import { describe, expect, it } from "vitest";
import { generationHead, generationStageText, generationTone, reportStatus, reportTitle } from "../../src/frame/banners";
import { projectLine } from "../../src/frame/ProjectBar";
import { makeTranslator } from "../../src/i18n";
import { createStore } from "../../src/store";
import { IDLE_GENERATION, type Generation, type Report } from "../../src/store/context";
import type { IrSnapshot, ProjectView } from "../../src/types";
import { deferred, flush, memoryStorage, scriptedTransport } from "./support";

const t = makeTranslator("en-US");
const view = (id: string, state = "done"): ProjectView => ({
  project_id: id, project_path: `/w/${id}.tavpro`, name: `Deck ${id}`, state, subtitles: true, template_default: "data_focus_v1",
});
const snapshot = (id: string) =>
  ({ project_id: id, project_name: id, languages_rev: 1, languages: [], slides: [{ slide: 1, body: "Hi [focus: a]", has_section: true, spoken_text: "Hi", elements: [] }] }) as unknown as IrSnapshot;

function setup(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const storage = memoryStorage();
  const tr = scriptedTransport({
    ir_get: (a) => snapshot(String(a.project_id)),
    project_thumbnails: () => [{ slide: 1, data_url: "data:image/png;base64,AA" }],
    demo_thumbnails: () => [{ slide: 1, data_url: "data:demo" }],
    project_close: () => null,
    ...extra,
  });
  const store = createStore({ invoke: tr.invoke, listen: tr.listen, storage, languages: ["en-US"], now: () => 42 });
  return { store, tr, storage };
}

describe("banner heads", () => {
  const g = (over: Partial<Generation>): Generation => ({ ...IDLE_GENERATION, ...over });
  it.each([
    { g: g({ running: true, stage: "voicing", total: 12, done: [1, 2, 3], current: 4 }), tone: "info", head: "Generating", text: "Synthesizing voice · 3/12 slides · Slide 4" },
    { g: g({ stage: "failed" }), tone: "error", head: "Generation failed", text: "Generation failed" },
    { g: g({ stage: "ready", total: 2, done: [1, 2], warnings: [{ slide: 1, message_key: "error.tts.voice" }] }), tone: "warning", head: "Generation complete", text: "Ready · 2/2 slides" },
    { g: g({ running: true, stage: "scripting", warnings: [{ message_key: "x" }] }), tone: "info", head: "Generating", text: "Writing narration" },
  ])("$head / $tone", ({ g, tone, head, text }) => {
    expect(generationTone(g)).toBe(tone);
    expect(generationHead(t, g)).toBe(head);
    expect(generationStageText(t, g)).toBe(text);
  });

  const r = (over: Partial<Report>): Report => ({ kind: "story", applied: true, repairs: [], changed_slides: [], notices: [], problems: [], ...over });
  it.each([
    [r({ changed_slides: [6] }), "Slide 6 changed"],
    [r({ changed_slides: [2, 5] }), "Slides 2, 5 changed"],
    [r({ kind: "motion" }), ""],
    [r({ kind: "yaml", repairs: [{ slide: 1, path: "slides[0]", line: 3, message: "m" }] }), "Saved"],
    [r({}), "Nothing changed"],
    [r({ applied: false, changed_slides: [1] }), "Not saved: fix the errors below first"],
  ])("report %#", (report, want) => expect(reportStatus(t, report)).toBe(want));

  it.each([
    [r({}), "story.md saved"],
    [r({ kind: "yaml" }), "storyboard.yaml saved"],
    [r({ applied: false }), "story.md"],
    [r({ kind: "paste", applied: false }), "story.md"],
    [r({ kind: "yaml", applied: false }), "storyboard.yaml"],
    [r({ kind: "motion", applied: false }), "Camera motion"],
  ])("a refused save's title never says saved %#", (report, want) => expect(reportTitle(t, report)).toBe(want));

  it("the project line shows the run's stage and counts, else the settled state in words or nothing", () => {
    expect(projectLine(t, null, IDLE_GENERATION)).toBe("");
    const cases: [string, string, string, string][] = [
      ["timeline_ready", "Deck p · Ready", "Deck p · 準備完了", "Deck p · 已就绪"],
      ["created", "Deck p · Not generated yet", "Deck p · 未生成", "Deck p · 尚未生成"],
      ["done", "Deck p · Video exported", "Deck p · 動画を書き出し済み", "Deck p · 视频已导出"],
      ["failed", "Deck p · The last run failed", "Deck p · 前回の処理は失敗しました", "Deck p · 上次运行失败"],
      ["cancelled", "Deck p · The last run was stopped", "Deck p · 前回の処理は中止されました", "Deck p · 上次运行已停止"],
      // A step under way, or a word this UI does not know: the name alone.
      ["voicing", "Deck p", "Deck p", "Deck p"],
      ["rendering", "Deck p", "Deck p", "Deck p"],
      ["paused", "Deck p", "Deck p", "Deck p"],
    ];
    for (const [state, en, ja, zh] of cases) {
      expect(projectLine(t, view("p", state), IDLE_GENERATION), state).toBe(en);
      expect(projectLine(makeTranslator("ja-JP"), view("p", state), IDLE_GENERATION), state).toBe(ja);
      expect(projectLine(makeTranslator("zh-CN"), view("p", state), IDLE_GENERATION), state).toBe(zh);
    }
    expect(projectLine(t, view("p"), { ...IDLE_GENERATION, running: true, stage: "voicing", done: [1], total: 3 })).toBe("Deck p · Synthesizing voice 1/3");
  });
});

describe("project actions", () => {
  it("activateProject resets the fields and closes the previous project when its id differs", async () => {
    const { store, tr } = setup();
    store.set({ projectId: "a", projectInfo: view("a"), selected: 4, drafts: new Map([[1, "x"]]), report: { kind: "story" } as Report, mdDraft: "m", generation: { ...IDLE_GENERATION, stage: "ready" } });
    expect(await store.activateProject(view("b"))).toBe(true);
    const s = store.get();
    expect(tr.calls.find((c) => c.cmd === "project_close")?.args).toEqual({ project_id: "a" });
    expect(s).toMatchObject({ projectId: "b", selected: 1, report: null, mdDraft: null, preparing: null, generation: IDLE_GENERATION });
    expect(s.drafts.size).toBe(0);
    expect(s.projectInfo?.project_id).toBe("b");
    expect(s.snapshot?.project_id).toBe("b");

    tr.calls.length = 0;
    await store.activateProject(view("b"));
    expect(tr.calls.some((c) => c.cmd === "project_close")).toBe(false);
  });

  it("closeProject with nothing open answers true without a command", async () => {
    const { store, tr } = setup();
    expect(await store.closeProject()).toBe(true);
    expect(tr.calls).toEqual([]);
  });

  it("closeProject returns to the demo; a failed close answers false and keeps the project", async () => {
    const { store } = setup();
    store.set({ projectId: "a", projectInfo: view("a") });
    expect(await store.closeProject()).toBe(true);
    expect(store.get()).toMatchObject({ projectId: "demo", projectInfo: null });
    expect(store.get().snapshot?.project_id).toBe("demo");

    const failing = setup({ project_close: () => { throw { code: "E301", message_key: "error.project.io" }; } });
    failing.store.set({ projectId: "a", projectInfo: view("a") });
    expect(await failing.store.closeProject()).toBe(false);
    expect(failing.store.get().projectInfo?.project_id).toBe("a");
    expect(failing.store.get().error?.code).toBe("E301");
  });

  it("createProject records the answered view in the recent list and starts generation for 'created'", async () => {
    const { store, tr, storage } = setup({
      project_create: () => view("n", "created"),
      project_import: () => ({ pages: 1, warnings: [] }),
      project_generate: () => ({ slides: 1, warnings: [] }),
    });
    expect(await store.createProject("/d/deck.pptx", "/d", "corporate_clean_v1")).toBe(true);
    expect(tr.calls[0]).toEqual({ cmd: "project_create", args: { pptx_path: "/d/deck.pptx", output_dir: "/d", template: "corporate_clean_v1" } });
    expect(JSON.parse(storage.getItem("tavrel.recent")!)).toEqual([{ path: "/w/n.tavpro", name: "Deck n", at: 42 }]);
    expect(tr.calls.some((c) => c.cmd === "project_import")).toBe(true);
    expect(store.get().preparing).toBeNull();
  });

  it("a rejected create answers false and fills the error banner", async () => {
    const { store, storage } = setup({ project_create: () => { throw { code: "E402", message_key: "error.project.exists", detail: "/d/deck" }; } });
    expect(await store.createProject("/d/deck.pptx", "/d", "data_focus_v1")).toBe(false);
    expect(store.get().error).toEqual({ code: "E402", message_key: "error.project.exists", detail: "/d/deck" });
    expect(storage.getItem("tavrel.recent")).toBeNull();
  });

  it("load fetches thumbnails only while the map is empty", async () => {
    const { store, tr } = setup();
    await store.load();
    expect(tr.calls).toEqual([
      { cmd: "ir_get", args: { project_id: "demo" } },
      { cmd: "demo_thumbnails", args: { project_id: "demo" } },
    ]);
    expect([...store.get().thumbs]).toEqual([[1, "data:demo"]]);
    tr.calls.length = 0;
    await store.load();
    expect(tr.calls.map((c) => c.cmd)).toEqual(["ir_get"]);
  });

  // A page coming back to a project shows it, and the export it joins, with its document alone;
  // opened from the start screen it shows once its images and voices are in too.
  it.each([
    [true, { info: "b", exporting: true }],
    [false, { info: null, exporting: false }],
  ])("activateProject at once %s: before the images and voices come", async (atOnce, whileLoading) => {
    const images = deferred<unknown>();
    const voices = deferred<unknown>();
    const running = { run: 5, running: true, output: "/w/b.mp4", progress: null, cancel: null, result: null, error: null };
    const { store, tr } = setup({
      ir_get: (a) => ({ ...snapshot(String(a.project_id)), active_lang: "en" }),
      project_thumbnails: () => images.promise,
      voice_catalog: () => voices.promise,
      project_audio_state: () => [],
      project_work: (a) => ({ project_id: a.project_id, export: running, generation: null }),
    });
    const activated = store.activateProject(view("b"), { atOnce, slide: 1 });
    await expect.poll(() => tr.calls.some((c) => c.cmd === "project_thumbnails")).toBe(true);
    await flush();
    await flush();
    expect({ info: store.get().projectInfo?.project_id ?? null, exporting: store.get().exporting }).toEqual(whileLoading);
    expect(store.get().snapshot?.project_id).toBe("b");
    images.resolve([{ slide: 1, data_url: "data:b" }]);
    await expect.poll(() => tr.calls.some((c) => c.cmd === "voice_catalog")).toBe(true);
    voices.resolve({ options: [], current: "", auto: "", overrides: {} });
    expect(await activated).toBe(true);
    expect(store.get()).toMatchObject({ exporting: true, preparing: null });
    expect(store.get().projectInfo?.project_id).toBe("b");
    expect([...store.get().thumbs]).toEqual([[1, "data:b"]]);
    expect(tr.calls.filter((c) => c.cmd === "project_work")).toEqual([{ cmd: "project_work", args: { project_id: "b" } }]);
  });

  it("a failed event subscription is tried again on the next load", async () => {
    const { store, tr } = setup();
    tr.failListen();
    await store.load();
    await store.ensureSubscribed();
    expect(tr.listenerCount("project:progress")).toBe(0);
  });
});
