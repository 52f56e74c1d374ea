import { act, fireEvent, render, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { ExportBanner, exportBarPercent, exportPercent, exportStageText } from "../../src/export/ExportBanner";
import {
  defaultOutputPath, exportButtonState, exportRetryable, exportableSlides, failureText, fileName,
} from "../../src/export/rules";
import { projectLine } from "../../src/frame/ProjectBar";
import { StoreContext } from "../../src/hooks";
import { makeTranslator } from "../../src/i18n";
import { createStore } from "../../src/store";
import { IDLE_GENERATION, type Generation } from "../../src/store/context";
import type { ExportProgress, IrSnapshot, ProjectView, WorkExport } from "../../src/types";
import { deferred, memoryStorage, scriptedTransport } from "./support";

const t = makeTranslator("en-US");

describe("default output path", () => {
  it.each([
    { path: "Decks/Talk.tavpro", name: "Talk", want: "Decks/Talk.mp4" },
    { path: "Decks/Talk.tavpro", name: "  ", want: "Decks/output.mp4" },
    { path: "/Talk.tavpro", name: "Talk", want: "/Talk.mp4" },
    { path: "C:\\Talk.tavpro", name: "Talk", want: "C:\\Talk.mp4" },
    { path: "D:\\Work\\Decks\\Talk.tavpro", name: "Talk", want: "D:\\Work\\Decks\\Talk.mp4" },
    { path: "Talk.tavpro", name: "Talk", want: "Talk.mp4" },
    { path: "  /home/u/Decks//Talk.tavpro ", name: " Q3 review ", want: "/home/u/Decks/Q3 review.mp4" },
    { path: "C:/Decks\\Talk.tavpro", name: "Talk", want: "C:/Decks/Talk.mp4" },
  ])("$path named '$name' gives $want", ({ path, name, want }) => expect(defaultOutputPath(path, name)).toBe(want));

  it.each([
    ["/w/Decks/Talk.mp4", "Talk.mp4"],
    ["C:\\Videos\\Talk.mp4", "Talk.mp4"],
    ["Talk.mp4", "Talk.mp4"],
  ])("the result's name of %s is %s", (path, name) => expect(fileName(path)).toBe(name));
});

const view = (state: string): ProjectView => ({
  project_id: "p1", project_path: "/w/Decks/Talk.tavpro", name: "Talk", state, subtitles: true, template_default: "data_focus_v1",
});
const snapshot = (sections: boolean[]): IrSnapshot =>
  ({
    project_id: "p1", active_lang: "en", languages: [], languages_rev: 1,
    slides: sections.map((has, i) => ({ slide: i + 1, body: "", has_section: has, section_hash: `h${i + 1}`, elements: [] })),
  }) as unknown as IrSnapshot;
const gen = (over: Partial<Generation>): Generation => ({ ...IDLE_GENERATION, ...over });

describe("export enabling", () => {
  const base = { projectInfo: view("done"), projectId: "p1", snapshot: snapshot([true, false, true]), generation: IDLE_GENERATION, busy: false, exporting: false };
  it.each([
    { name: "a done project", over: {}, enabled: true, cancels: false },
    { name: "the demo", over: { projectInfo: null, projectId: "demo" }, enabled: false, cancels: false },
    { name: "busy", over: { busy: true }, enabled: false, cancels: false },
    { name: "an export running", over: { exporting: true }, enabled: true, cancels: true },
    { name: "generation running", over: { generation: gen({ running: true, stage: "voicing", done: [1, 3] }) }, enabled: false, cancels: false },
    { name: "timeline_ready with sections", over: { projectInfo: view("timeline_ready") }, enabled: true, cancels: false },
    { name: "done without any section", over: { snapshot: snapshot([false, false]) }, enabled: false, cancels: false },
    { name: "voicing, nothing done", over: { projectInfo: view("voicing") }, enabled: false, cancels: false },
    { name: "voicing, a done slide without section", over: { projectInfo: view("voicing"), generation: gen({ stage: "ready", done: [2] }) }, enabled: false, cancels: false },
    { name: "voicing, a done slide with a section", over: { projectInfo: view("voicing"), generation: gen({ stage: "ready", done: [2, 3] }) }, enabled: true, cancels: false },
  ])("$name", ({ over, enabled, cancels }) => {
    expect(exportButtonState({ ...base, ...over }, "demo")).toEqual({ enabled, cancels });
  });

  it("the exportable slides", () => {
    expect(exportableSlides(view("done"), snapshot([true, false, true]), IDLE_GENERATION)).toEqual([1, 3]);
    expect(exportableSlides(view("scripting"), snapshot([true, false, true]), gen({ done: [2, 3] }))).toEqual([3]);
  });
});

function setup(handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const tr = scriptedTransport({ voice_catalog: () => ({ options: [], current: "", auto: "af_heart", overrides: {} }), ...handlers });
  const store = createStore({ invoke: tr.invoke, listen: tr.listen, storage: memoryStorage(), languages: ["en-US"] });
  store.set({ projectId: "p1", projectInfo: view("done"), snapshot: snapshot([true, true]) });
  const busy: boolean[] = [];
  store.s.busy.subscribe((b) => busy.push(b));
  return { store, tr, busy };
}
const RESULT = { output: "/w/Decks/Talk.mp4", frames: 10, captured: 10, reused: 0, workers: 1, credits: ["VOICEVOX:ずんだもん"] };
const rejection = (code: string, key: string) => () => {
  throw { code, message_key: key, detail: "" };
};

describe("exportMp4", () => {
  it("ok stores the result, clears the catalogue's language mark and reloads it; busy stays clear meanwhile", async () => {
    const during: boolean[] = [];
    const { store, tr } = setup({ export_render: () => (during.push(store.get().busy), RESULT) });
    store.set({ voiceCatalogLang: "en", voiceCatalog: { options: [], current: "x", auto: "y", overrides: {} } });
    expect(await store.exportMp4("/w/Decks/Talk.mp4")).toBe("ok");
    await new Promise((r) => setTimeout(r, 0));
    expect(during).toEqual([false]);
    expect(tr.calls[0]).toEqual({ cmd: "export_render", args: { project_id: "p1", output_path: "/w/Decks/Talk.mp4" } });
    expect(tr.calls.map((c) => c.cmd)).toContain("voice_catalog");
    expect(store.get()).toMatchObject({ exportResult: RESULT, exporting: false, exportProgress: null, voiceCatalogLang: "en" });
  });

  it("the project's view after the export replaces the held one, so the project line says the video was exported", async () => {
    const cases = [
      { name: "a generated project", answered: { ...view("done") }, want: "Talk · Video exported" },
      { name: "another project's view", answered: { ...view("done"), project_id: "p2" }, want: "Talk · Ready" },
      { name: "no view", answered: undefined, want: "Talk · Ready" },
    ];
    for (const c of cases) {
      const { store } = setup({ export_render: () => ({ ...RESULT, project: c.answered }) });
      store.set({ projectInfo: view("timeline_ready") });
      expect(await store.exportMp4("/w/Decks/Talk.mp4"), c.name).toBe("ok");
      expect(projectLine(t, store.get().projectInfo, store.get().generation), c.name).toBe(c.want);
    }
  });

  it.each([
    { name: "E505 is cancelled without a banner", code: "E505", key: "error.export.cancelled", outcome: "cancelled", banner: false },
    { name: "E501 is failed with the banner", code: "E501", key: "error.render.failed", outcome: "failed", banner: true },
  ])("$name", async ({ code, key, outcome, banner }) => {
    const { store, busy } = setup({ export_render: rejection(code, key) });
    expect(await store.exportMp4("/o.mp4")).toBe(outcome);
    expect(store.get().exportFailure ?? null).toEqual(
      banner ? { projectId: "p1", output: "/o.mp4", error: { code, message_key: key, detail: "" } } : null,
    );
    expect(store.get()).toMatchObject({ exporting: false, exportProgress: null, exportResult: null });
    expect(busy.some((b) => b)).toBe(false);
  });

  it("a second call while one runs answers failed and sends nothing; progress follows only this project", async () => {
    const held = deferred<unknown>();
    const { store, tr } = setup({ export_render: () => held.promise });
    const first = store.exportMp4("/o.mp4");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.get().exporting).toBe(true);
    expect(await store.exportMp4("/other.mp4")).toBe("failed");
    expect(tr.calls.filter((c) => c.cmd === "export_render")).toHaveLength(1);
    const event: ExportProgress = { project_id: "p1", stage: "rendering", done: 3, total: 9 };
    store.onExportProgress(event);
    store.onExportProgress({ project_id: "p2", stage: "synthesizing", done: 1, total: 2 });
    expect(store.get().exportProgress).toEqual(event);
    held.resolve(RESULT);
    expect(await first).toBe("ok");
    expect(store.get()).toMatchObject({ exporting: false, exportProgress: null });
  });

  it("saves pending drafts first; a failing save sends nothing", async () => {
    const saved = setup({
      ir_update_story: (a) => ({ new_hash: "n", warnings: [], ir: { ...snapshot([true, true]), slides: snapshot([true, true]).slides.map((v) => (v.slide === a.slide ? { ...v, body: String(a.text) } : v)) } }),
      export_render: () => RESULT,
      project_audio_state: () => [],
    });
    saved.store.set({ drafts: new Map([[2, "typed"]]) });
    expect(await saved.store.exportMp4("/o.mp4")).toBe("ok");
    const order = saved.tr.calls.map((c) => c.cmd);
    expect(order.indexOf("ir_update_story")).toBeLessThan(order.indexOf("export_render"));

    const refused = setup({ ir_update_story: rejection("E402", "error.ir.slide_not_found"), export_render: () => RESULT });
    refused.store.set({ drafts: new Map([[1, "typed"]]) });
    expect(await refused.store.exportMp4("/o.mp4")).toBe("failed");
    expect(refused.tr.calls.map((c) => c.cmd)).toEqual(["ir_update_story"]);
    expect(refused.store.get()).toMatchObject({ exporting: false, exportProgress: null });
  });

  it("without an open project answers failed without sending", async () => {
    const { store, tr } = setup();
    store.set({ projectInfo: null, projectId: "demo" });
    expect(await store.exportMp4("/o.mp4")).toBe("failed");
    expect(tr.calls).toEqual([]);
  });

  it("cancelExport sends export_cancel only while this project's export runs", async () => {
    const held = deferred<unknown>();
    const { store, tr } = setup({ export_render: () => held.promise, export_cancel: () => true });
    await store.cancelExport();
    expect(tr.calls).toEqual([]);
    const running = store.exportMp4("/o.mp4");
    await new Promise((r) => setTimeout(r, 0));
    await store.cancelExport();
    expect(tr.calls.at(-1)).toEqual({ cmd: "export_cancel", args: { project_id: "p1" } });
    held.reject({ code: "E505", message_key: "error.export.cancelled", detail: "" });
    expect(await running).toBe("cancelled");
  });
});

// The core's work of the project as "project:work" and project_work carry it.
const RUNNING = (over: Partial<WorkExport> = {}): WorkExport => ({
  run: 7, running: true, output: "/w/Decks/Talk.mp4", cancel: null, result: null, error: null,
  progress: { project_id: "p1", stage: "rendering", step: "capturing", done: 40, total: 90, elapsed_ms: 4000, remaining_ms: 6000, overall: 0.42 },
  ...over,
});
const ENDED = (over: Partial<WorkExport> = {}): WorkExport => RUNNING({ running: false, ...over });
const acks = (tr: ReturnType<typeof scriptedTransport>) => tr.calls.filter((c) => c.cmd === "project_work" && "seen_export" in c.args).map((c) => c.args.seen_export);

describe("an export under way in the core", () => {
  it("a page that did not start it follows it: its share at once, Cancel asks the core, its end is said once", async () => {
    const { store, tr } = setup({ export_cancel: () => true, project_work: () => ({ project_id: "p1", export: null, generation: null }) });
    store.onWorkExport("p2", RUNNING());
    expect(store.get().exporting).toBe(false);
    store.onWorkExport("p1", RUNNING());
    expect(store.get()).toMatchObject({ exporting: true, exportCancel: null });
    expect(exportBarPercent(store.get().exportProgress)).toBe(42);
    expect(exportButtonState({ ...store.get() }, "demo")).toEqual({ enabled: true, cancels: true });
    expect(projectLine(t, store.get().projectInfo, store.get().generation, store.get().exporting)).toBe("Talk · Exporting the video");
    // A live step goes on from there; the record told again later does not take it back.
    const live: ExportProgress = { ...RUNNING().progress!, done: 60, elapsed_ms: 5000, overall: 0.5 };
    store.onExportProgress(live);
    store.onWorkExport("p1", RUNNING({ cancel: "asked" }));
    expect(store.get().exportProgress).toEqual(live);

    await store.cancelExport();
    expect(tr.calls.filter((c) => c.cmd === "export_cancel")).toEqual([{ cmd: "export_cancel", args: { project_id: "p1" } }]);
    store.onWorkExport("p1", ENDED({ cancel: "asked", error: { code: "E505", message_key: "error.export.cancelled", detail: "" } }));
    expect(store.get()).toMatchObject({ exporting: false, exportProgress: null, exportFailure: null, exportResult: null });
    expect(store.get().exportNotice?.outcome).toBe("cancelled");
    store.onWorkExport("p1", ENDED({ error: { code: "E505", message_key: "error.export.cancelled", detail: "" } }));
    expect(acks(tr)).toEqual([7]);
  });

  it("what ended while no page watched is shown on opening: the video with its project line, or why it failed", async () => {
    // The view the video ended with is older than the one the opening answered.
    const done = { ...RESULT, project: { ...view("done"), subtitles: true } };
    const result = setup({ project_work: () => ({ project_id: "p1", export: ENDED({ result: done }), generation: null }), ir_get: () => snapshot([true]), project_thumbnails: () => [], project_audio_state: () => [] });
    await result.store.activateProject({ ...view("done"), subtitles: false });
    expect(result.store.get()).toMatchObject({ exportResult: done, exporting: false });
    expect(result.store.get().projectInfo?.subtitles).toBe(false);
    expect(projectLine(t, result.store.get().projectInfo, result.store.get().generation)).toBe("Talk · Video exported");
    expect(acks(result.tr)).toEqual([7]);
    // Followed to its end, the page takes the view it ended with, as the page that started it does.
    const followed = setup();
    followed.store.set({ projectInfo: view("timeline_ready") });
    followed.store.onWorkExport("p1", RUNNING());
    followed.store.onWorkExport("p1", ENDED({ result: { ...RESULT, project: view("done") } }));
    expect(projectLine(t, followed.store.get().projectInfo, followed.store.get().generation)).toBe("Talk · Video exported");

    const error = { code: "E502", message_key: "error.render.failed", detail: "disk full" };
    const failed = setup({ project_work: () => ({ project_id: "p1", export: ENDED({ error }), generation: null }), ir_get: () => snapshot([true]), project_thumbnails: () => [], project_audio_state: () => [] });
    await failed.store.activateProject(view("done"));
    expect(failed.store.get().exportFailure).toEqual({ projectId: "p1", output: "/w/Decks/Talk.mp4", error });
    expect(failed.store.get().exportNotice?.outcome).toBe("failed");
  });

  it("the page that started it shows its answer once, whether the end is told before or after it", async () => {
    const held = deferred<unknown>();
    const { store, tr } = setup({ export_render: () => held.promise });
    const running = store.exportMp4("/w/Decks/Talk.mp4");
    await new Promise((r) => setTimeout(r, 0));
    store.onWorkExport("p1", RUNNING({ progress: null }));
    store.onWorkExport("p1", ENDED({ result: RESULT }));
    expect(store.get().exportResult).toBeNull();
    held.resolve(RESULT);
    expect(await running).toBe("ok");
    store.onWorkExport("p1", ENDED({ result: RESULT }));
    expect(store.get().exportNotice).toBeNull();
    expect(acks(tr)).toEqual([7]);
  });

  it("refused because another page's export runs, the page follows that one", async () => {
    const { store } = setup({
      export_render: rejection("E507", "error.export.in_progress"),
      project_work: () => ({ project_id: "p1", export: RUNNING({ run: 9 }), generation: null }),
    });
    expect(await store.exportMp4("/o.mp4")).toBe("joined");
    expect(store.get()).toMatchObject({ exporting: true, exportFailure: null });
    expect(exportBarPercent(store.get().exportProgress)).toBe(42);
  });

  it("a followed export's end is said by a toast once", async () => {
    const { store } = setup();
    const toasts: string[] = [];
    render(
      <StoreContext.Provider value={store}>
        <ExportBanner onToast={(text) => toasts.push(text)} />
      </StoreContext.Provider>,
    );
    act(() => store.onWorkExport("p1", RUNNING()));
    act(() => store.onWorkExport("p1", ENDED({ error: { code: "E505", message_key: "error.export.cancelled", detail: "" } })));
    await waitFor(() => expect(toasts).toEqual(["Export stopped"]));
    expect(store.get().exportNotice).toBeNull();
  });
});

describe("export banners", () => {
  it.each([
    { p: null, text: "Voicing slides", pct: null },
    { p: { project_id: "p1", stage: "synthesizing", done: 1, total: 3 }, text: "Voicing slides · 1/3 slides", pct: 33 },
    { p: { project_id: "p1", stage: "rendering", done: 0, total: 0 }, text: "Rendering frames", pct: null },
    { p: { project_id: "p1", stage: "rendering", done: 45, total: 90 }, text: "Rendering frames · 45/90 frames", pct: 50 },
    { p: { project_id: "p1", stage: "done", done: 2, total: 2 }, text: "Finished · 2/2 slides", pct: 100 },
    {
      p: { project_id: "p1", stage: "synthesizing", done: 2, total: 5, step: "voicing", elapsed_ms: 4000, remaining_ms: 6000 },
      text: "Voicing slide 2 of 5 · 0:04 elapsed · about 0:06 left", pct: 40,
    },
    {
      p: { project_id: "p1", stage: "rendering", done: 120, total: 1072, step: "capturing", elapsed_ms: 65000, remaining_ms: null },
      text: "Capturing frames · 120/1072 frames · 1:05 elapsed", pct: 11,
    },
    {
      p: { project_id: "p1", stage: "rendering", done: 900, total: 1072, step: "encoding", elapsed_ms: 3723000, remaining_ms: 2000 },
      text: "Encoding · 900/1072 frames · 1:02:03 elapsed · about 0:02 left", pct: 84,
    },
    {
      p: { project_id: "p1", stage: "rendering", done: 17870, total: 35733, step: "joining", elapsed_ms: 1000, remaining_ms: null },
      text: "Joining the video · 50% · 0:01 elapsed", pct: 50,
    },
    {
      p: { project_id: "p1", stage: "rendering", done: 35733, total: 35733, step: "joining", elapsed_ms: 1500, remaining_ms: 300 },
      text: "Joining the video · 100% · 0:01 elapsed · about 0:01 left", pct: 100,
    },
    {
      p: { project_id: "p1", stage: "rendering", done: 0, total: 0, step: "writing", elapsed_ms: 0 },
      text: "Writing the file · 0% · 0:00 elapsed", pct: null,
    },
  ] as { p: ExportProgress | null; text: string; pct: number | null }[])("$text", ({ p, text, pct }) => {
    expect(exportStageText(t, p)).toBe(text);
    expect(exportPercent(p)).toBe(pct);
  });

  function banner(result: typeof RESULT) {
    const { store } = setup();
    store.set({ exportResult: result });
    const ui = render(
      <StoreContext.Provider value={store}>
        <ExportBanner onToast={() => {}} />
      </StoreContext.Provider>,
    );
    return { store, ui };
  }

  it("the result banner names the file and carries the credit line joined by ' / '", () => {
    const { ui } = banner({ ...RESULT, credits: ["VOICEVOX:ずんだもん", "VOICEVOX:四国めたん"] });
    expect(ui.getByText("Saved Talk.mp4")).toBeTruthy();
    expect(ui.getByText(/credit them when publishing: VOICEVOX:ずんだもん \/ VOICEVOX:四国めたん$/)).toBeTruthy();
    expect(ui.getByRole("button", { name: "Close" }).textContent).toBe("×");
    expect(ui.getByRole("button", { name: "Copy" })).toBeTruthy();
  });

  it("no credits means no credit line", () => {
    const { ui } = banner({ ...RESULT, credits: [] });
    expect(ui.queryByRole("button", { name: "Copy" })).toBeNull();
    expect(document.querySelector(".credit-line")).toBeNull();
  });
});

describe("the whole export's progress", () => {
  // As the core sends them: each step's own count, the whole export's share and time left.
  const step = (step: ExportProgress["step"], done: number, total: number, overall: number, remaining_ms: number | null): ExportProgress => ({
    project_id: "p1", stage: step === "voicing" ? "synthesizing" : "rendering", step, done, total, elapsed_ms: 5000, remaining_ms, overall,
  });
  const EVENTS: { event: ExportProgress; bar: number; head: string; stage: string }[] = [
    { event: step("voicing", 1, 3, 0.04, null), bar: 4, head: "4%", stage: "Voicing slide 1 of 3 · 0:05 elapsed" },
    { event: step("voicing", 3, 3, 0.1, 90000), bar: 10, head: "10%", stage: "Voicing slide 3 of 3 · 0:05 elapsed · about 1:30 left" },
    { event: step("capturing", 900, 1000, 0.6, 40000), bar: 60, head: "60%", stage: "Capturing frames · 900/1000 frames · 0:05 elapsed · about 0:40 left" },
    // The step changes: its own count starts again, the bar does not.
    { event: step("encoding", 10, 1000, 0.61, 39000), bar: 61, head: "61%", stage: "Encoding · 10/1000 frames · 0:05 elapsed · about 0:39 left" },
    // A late event of an earlier moment never moves the bar back.
    { event: step("capturing", 950, 1000, 0.605, 39500), bar: 61, head: "61%", stage: "Capturing frames · 950/1000 frames · 0:05 elapsed · about 0:40 left" },
    { event: step("joining", 1, 2, 0.999, 1000), bar: 99, head: "99%", stage: "Joining the video · 50% · 0:05 elapsed · about 0:01 left" },
    { event: step("writing", 1, 1, 1, 0), bar: 100, head: "100%", stage: "Writing the file · 100% · 0:05 elapsed · about 0:00 left" },
  ];

  it("the bar and its figure read the whole export through every step; the line the time it has left", async () => {
    const held = deferred<unknown>();
    const { store } = setup({ export_render: () => held.promise });
    const running = store.exportMp4("/o.mp4");
    await new Promise((r) => setTimeout(r, 0));
    render(
      <StoreContext.Provider value={store}>
        <ExportBanner onToast={() => {}} />
      </StoreContext.Provider>,
    );
    const seen: number[] = [];
    for (const { event, bar, head, stage } of EVENTS) {
      act(() => store.onExportProgress(event));
      const value = Number(document.querySelector("progress")!.getAttribute("value"));
      expect(value).toBe(bar);
      expect(document.querySelector(".export-overall")!.textContent).toBe(head);
      expect(document.querySelector(".stage")!.textContent).toBe(stage);
      seen.push(value);
    }
    expect(seen).toEqual([...seen].sort((a, b) => a - b));
    held.resolve(RESULT);
    expect(await running).toBe("ok");
  });

  it.each([
    { overall: 0.999, want: 99 }, { overall: 1, want: 100 }, { overall: 1.2, want: 100 }, { overall: -1, want: 0 }, { overall: NaN, want: 50 },
  ])("overall $overall reads $want %", ({ overall, want }) => {
    expect(exportBarPercent({ project_id: "p1", stage: "rendering", done: 5, total: 10, overall })).toBe(want);
  });

  it.each([
    { name: "the core refuses the cancel: the video is written", refusal: true },
    { name: "no refusal heard, the answer is the video", refusal: false },
  ])("a cancel after the video was written says so: $name", async ({ refusal }) => {
    const held = deferred<unknown>();
    const { store, tr } = setup({ export_render: () => held.promise, export_cancel: () => false });
    const toasts: string[] = [];
    render(
      <StoreContext.Provider value={store}>
        <ExportBanner onToast={(text) => toasts.push(text)} />
      </StoreContext.Provider>,
    );
    const running = store.exportMp4("/o.mp4");
    await new Promise((r) => setTimeout(r, 0));
    await act(() => store.cancelExport());
    expect(tr.calls.at(-1)).toEqual({ cmd: "export_cancel", args: { project_id: "p1" } });
    expect(store.get().exportCancel).toBe("asked");
    // Another project's refusal is not this one's.
    act(() => tr.emit("export:cancel_refused", { project_id: "p2", reason: "written" }));
    expect(document.querySelector(".export-written")).toBeNull();
    if (refusal) {
      act(() => tr.emit("export:cancel_refused", { project_id: "p1", reason: "written" }));
      expect(document.querySelector(".export-written")!.textContent).toBe(t("export.writtenAfterCancel"));
    }
    held.resolve(RESULT);
    expect(await running).toBe("written");
    expect(store.get()).toMatchObject({ exportResult: RESULT, exporting: false, exportCancel: null });
    expect(tr.listenerCount("export:cancel_refused")).toBe(0);
    // The next export starts without the old cancel.
    expect(await store.exportMp4("/o.mp4")).toBe("ok");
  });
});

describe("a failed export", () => {
  const LOG = "\nChrome log:\n[1:1:ERROR:bus.cc(407)] Failed to connect to the bus\n\n[1:2:ERROR:gpu_init.cc] no GPU\n  \nlast line";

  it.each([
    {
      name: "a browser failure: the reason's first line, the log's lines newest first",
      detail: "CDP protocol error: websocket closed" + LOG,
      want: { reason: "CDP protocol error: websocket closed", more: [], log: ["last line", "[1:2:ERROR:gpu_init.cc] no GPU", "[1:1:ERROR:bus.cc(407)] Failed to connect to the bus"] },
    },
    {
      name: "the page's own errors stay with the reason, before the log",
      detail: "CDP protocol error: renderer did not become ready\nPage errors:\nTypeError: x" + LOG,
      want: { reason: "CDP protocol error: renderer did not become ready", more: ["Page errors:", "TypeError: x"], log: ["last line", "[1:2:ERROR:gpu_init.cc] no GPU", "[1:1:ERROR:bus.cc(407)] Failed to connect to the bus"] },
    },
    { name: "no log", detail: "ffmpeg failed: exit status 1", want: { reason: "ffmpeg failed: exit status 1", more: [], log: [] } },
    { name: "no detail", detail: undefined, want: { reason: "", more: [], log: [] } },
  ])("$name", ({ detail, want }) => expect(failureText(detail)).toEqual(want));

  it.each([
    { code: "E501", key: "error.render.failed", detail: "CDP protocol error: worker 0 startup timed out", retry: true },
    { code: "E501", key: "error.render.failed", detail: "Chromium failed: DevToolsActivePort timeout" + LOG, retry: true },
    { code: "E501", key: "error.render.failed", detail: "CDP protocol error: websocket closed" + LOG, retry: true },
    { code: "E501", key: "error.render.failed", detail: "CDP protocol error: renderer did not become ready" + LOG, retry: true },
    { code: "E502", key: "error.render.failed", detail: "ffmpeg failed: killed", retry: true },
    { code: "E503", key: "error.render.failed", detail: "I/O on /w/x.mp4: No space left on device", retry: true },
    { code: "E503", key: "error.export.project_disk_full", detail: "I/O on /w/p/cache/render_frames/frame_000001.jpg: No space left on device (os error 28)", retry: true },
    { code: "E503", key: "error.export.output_disk_full", detail: "I/O on /w/.x.mp4.tmp-Ab12Cd: ffmpeg failed: Error writing trailer: No space left on device", retry: true },
    { code: "E503", key: "error.export.data_disk_full", detail: "I/O on /h/Tavrel/renders: Disk quota exceeded (os error 122)", retry: true },
    { code: "E503", key: "error.export.output_folder_unwritable", detail: "I/O on /media/disk: Read-only file system (os error 30)", retry: false },
    { code: "E404", key: "error.tts.busy", detail: "", retry: true },
    { code: "E507", key: "error.export.in_progress", detail: "", retry: true },
    { code: "E501", key: "error.render.failed", detail: "CDP protocol error: bad highlight color \"red\"", retry: false },
    { code: "E501", key: "error.render.failed", detail: "CDP protocol error: renderer did not become ready\nPage errors:\nContractError: x", retry: false },
    { code: "E501", key: "error.export.no_slides", detail: "", retry: false },
    { code: "E504", key: "error.render.failed", detail: "renderer requested external network: https://x", retry: false },
    { code: "E506", key: "error.export.helper_missing", detail: "Chrome", retry: false },
    { code: "E402", key: "error.render.failed", detail: "template not found: x", retry: false },
    { code: "E403", key: "error.tts.failed", detail: "input: nothing to synthesize", retry: false },
  ])("$code $detail: retry $retry", ({ code, key, detail, retry }) => {
    expect(exportRetryable({ code, message_key: key, detail })).toBe(retry);
  });

  function failedBanner(error: { code: string; message_key: string; detail: string }, later: () => unknown) {
    let attempts = 0;
    const { store, tr } = setup({
      export_render: () => {
        attempts += 1;
        if (attempts === 1) throw error;
        return later();
      },
    });
    const toasts: string[] = [];
    const ui = render(
      <StoreContext.Provider value={store}>
        <ExportBanner onToast={(text) => toasts.push(text)} />
      </StoreContext.Provider>,
    );
    return { store, tr, ui, toasts };
  }

  it("says what failed; the code, the reason and the log wait behind Details; Retry exports to the same file again", async () => {
    const { store, tr, ui } = failedBanner(
      { code: "E501", message_key: "error.render.failed", detail: "CDP protocol error: websocket closed" + LOG },
      () => RESULT,
    );
    expect(await store.exportMp4("/w/Decks/Talk.mp4")).toBe("failed");
    const alert = await ui.findByRole("alert");
    expect(alert.querySelector("strong")?.textContent).toBe("Rendering or encoding failed");
    expect(alert.querySelector("details pre.detail")?.textContent).toBe("E501 error.render.failed\nCDP protocol error: websocket closed");
    const log = alert.querySelector("details pre.browser-log");
    expect(log?.textContent?.split("\n")[0]).toBe("last line");
    expect(alert.querySelector("details")?.open).toBe(false);

    fireEvent.click(ui.getByRole("button", { name: "Retry export" }));
    await ui.findByText("Saved Talk.mp4");
    expect(ui.queryByRole("alert")).toBeNull();
    expect(tr.calls.filter((c) => c.cmd === "export_render").map((c) => c.args)).toEqual([
      { project_id: "p1", output_path: "/w/Decks/Talk.mp4" },
      { project_id: "p1", output_path: "/w/Decks/Talk.mp4" },
    ]);
    expect(store.get().exportFailure).toBeNull();
  });

  it("a refusal before any work names its folder in words, the system's text behind Details, and offers no Retry", async () => {
    const { store, ui } = failedBanner(
      {
        code: "E503",
        message_key: "error.export.output_folder_unwritable",
        detail: "I/O on /media/disk: Read-only file system (os error 30)",
        params: { folder: "/media/disk" },
      } as { code: string; message_key: string; detail: string },
      () => RESULT,
    );
    expect(await store.exportMp4("/media/disk/Talk.mp4")).toBe("failed");
    const alert = await ui.findByRole("alert");
    expect(alert.querySelector("strong")?.textContent).toBe(
      "The video cannot be saved in /media/disk: nothing can be written there. Choose another folder, or make this one writable",
    );
    expect(alert.querySelector("details pre.detail")?.textContent).toBe(
      "E503 error.export.output_folder_unwritable\nI/O on /media/disk: Read-only file system (os error 30)",
    );
    expect(ui.queryByRole("button", { name: "Retry export" })).toBeNull();
  });

  it.each([
    {
      locale: "en-US" as const, key: "error.export.project_disk_full", folder: "/w/Decks/Talk",
      detail: "I/O on /w/Decks/Talk/cache/render_frames/frame_000012.jpg: No space left on device (os error 28)",
      said: "The disk that holds the project folder /w/Decks/Talk is full. Free up space on it, then export again",
    },
    {
      locale: "ja-JP" as const, key: "error.export.output_disk_full", folder: "/media/usb",
      detail: "I/O on /media/usb/.Talk.mp4.tmp-Ab12Cd: ffmpeg failed: Could not write header for output file #0 (incorrect codec parameters ?): No space left on device",
      said: "動画の保存先 /media/usb があるディスクがいっぱいです。空き領域を作ってから、もう一度書き出してください",
    },
    {
      locale: "zh-CN" as const, key: "error.export.data_disk_full", folder: "/home/u/.local/share/Tavrel",
      detail: "I/O on /home/u/.local/share/Tavrel/renders/x.leftovers: No space left on device (os error 28)",
      said: "Tavrel 数据文件夹 /home/u/.local/share/Tavrel 所在的磁盘已满。请腾出空间，然后重新导出",
    },
  ])("a full disk ($key, $locale): the banner and the toast both say which folder's disk is full, the writer's words wait behind Details, Retry stays", async ({ locale, key, folder, detail, said }) => {
    const error = { code: "E503", message_key: key, detail, params: { folder } };
    const { store, ui, toasts } = failedBanner(error as { code: string; message_key: string; detail: string }, () => {
      throw error;
    });
    store.setLocale(locale);
    const words = makeTranslator(locale);
    expect(await store.exportMp4("/w/Decks/Talk.mp4")).toBe("failed");
    const alert = await ui.findByRole("alert");
    await waitFor(() => expect(alert.querySelector("strong")?.textContent).toBe(said));
    expect(alert.querySelector("details pre.detail")?.textContent).toBe(`E503 ${key}\n${detail}`);
    fireEvent.click(ui.getByRole("button", { name: words("export.retry") }));
    await waitFor(() => expect(toasts).toEqual([said]));
    expect(toasts).not.toContain(words("status.failed"));
  });

  it("a retry that fails again shows the new failure and the failed toast", async () => {
    const { store, ui, toasts } = failedBanner(
      { code: "E502", message_key: "error.render.failed", detail: "ffmpeg failed: killed" },
      () => {
        throw { code: "E501", message_key: "error.render.failed", detail: "CDP protocol error: worker 0 startup timed out" };
      },
    );
    await store.exportMp4("/o.mp4");
    fireEvent.click(await ui.findByRole("button", { name: "Retry export" }));
    await waitFor(() => expect(ui.getByRole("alert").querySelector("pre.detail")?.textContent).toBe("E501 error.render.failed\nCDP protocol error: worker 0 startup timed out"));
    // The toast says what the banner says.
    expect(toasts).toEqual(["Rendering or encoding failed"]);
  });

  it("a lasting fault offers no Retry; Close removes the banner; another project's failure is not shown", async () => {
    const { store, ui } = failedBanner(
      { code: "E501", message_key: "error.render.failed", detail: "CDP protocol error: bad bbox" },
      () => RESULT,
    );
    await store.exportMp4("/o.mp4");
    const alert = await ui.findByRole("alert");
    expect(ui.queryByRole("button", { name: "Retry export" })).toBeNull();
    expect(alert.querySelector("details pre.detail")?.textContent).toBe("E501 error.render.failed\nCDP protocol error: bad bbox");
    expect(alert.querySelector("pre.browser-log")).toBeNull();
    store.set({ projectId: "p2" });
    await waitFor(() => expect(ui.queryByRole("alert")).toBeNull());
    store.set({ projectId: "p1" });
    fireEvent.click((await ui.findByRole("alert")).querySelector("button") as HTMLButtonElement);
    await waitFor(() => expect(ui.queryByRole("alert")).toBeNull());
    expect(store.get().exportFailure).toBeNull();
  });
});
