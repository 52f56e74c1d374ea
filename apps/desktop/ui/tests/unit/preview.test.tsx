import { act, fireEvent, render } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { ContractError, normalizeError } from "../../src/errors";
import { StoreContext } from "../../src/hooks";
import { PreviewHost } from "../../src/preview/PreviewDialog";
import { buildPreviewProject, frameAtClock, previewFrame } from "../../src/preview/project";
import { createStore } from "../../src/store";
import { IDLE_GENERATION } from "../../src/store/context";
import type { IrSnapshot, Preview, ProjectView } from "../../src/types";
import { memoryStorage, scriptedTransport } from "./support";
import { cameraEvent, neighbour, record, timeline, ZOOM } from "./timelines";

const FADE = { effect: "fade_cross", before_ms: 300, after_ms: 300 };

function thrown(run: () => unknown): ContractError {
  try {
    run();
  } catch (e) {
    if (e instanceof ContractError) return e;
    throw e;
  }
  throw new Error("nothing thrown");
}

describe("contract check", () => {
  it("an event naming a missing render action is refused with its path", () => {
    const bad = record(2, { events: [cameraEvent(0, 10, 1)] });
    const error = normalizeError(thrown(() => buildPreviewProject(bad)));
    expect(error.code).toBe("E402");
    expect(error.message_key).toBe("error.render.failed");
    expect(error.detail).toBe("events[0].action_index: event references a missing action");
  });

  it.each([
    { name: "a broken own timeline", rec: record(2, { fps: 25 }), code: "E401", detail: "$.fps: expected one of 30, 60" },
    {
      name: "a broken neighbour",
      rec: record(2, { transition: FADE }, { previous: { ...neighbour(1), timeline: { ...timeline({ slide: 1 }), duration_frames: 7 } } }),
      code: "E402",
      detail: "$.duration_frames: must be ceil(duration_ms * fps / 1000)",
    },
    {
      name: "a transition longer than the previous slide",
      rec: record(2, { transition: { effect: "fade_cross", before_ms: 1500, after_ms: 500 } }, { previous: neighbour(1, { durationMs: 1000 }) }),
      code: "E402",
      detail: "slides[1].transition.before_ms: longer than the previous slide",
    },
    { name: "an unknown language", rec: record(2, {}, { lang: "fr" }), code: "E402", detail: "lang: expected zh, ja or en" },
  ])("$name", ({ rec, code, detail }) => {
    const error = normalizeError(thrown(() => buildPreviewProject(rec)));
    expect(error).toMatchObject({ code, message_key: "error.render.failed", detail });
  });
});

describe("preview project", () => {
  const prevWithOwnTransition = neighbour(1, { transition: FADE, durationMs: 2000 });
  it.each([
    { name: "own transition takes the previous slide", rec: record(2, { transition: FADE }, { previous: prevWithOwnTransition, next: neighbour(3) }), slides: [1, 2], own: 1 },
    { name: "no own transition and a plain next slide: alone", rec: record(2, {}, { previous: neighbour(1), next: neighbour(3) }), slides: [2], own: 0 },
    { name: "a next slide with a transition joins", rec: record(2, {}, { previous: neighbour(1), next: neighbour(3, { transition: FADE }) }), slides: [2, 3], own: 0 },
    { name: "all three", rec: record(2, { transition: FADE }, { previous: neighbour(1), next: neighbour(3, { transition: FADE }) }), slides: [1, 2, 3], own: 1 },
    { name: "first slide, plain second: alone", rec: record(1, {}, { next: neighbour(2) }), slides: [1], own: 0 },
    { name: "first slide, second with a transition", rec: record(1, {}, { next: neighbour(2, { transition: FADE }) }), slides: [1, 2], own: 0 },
  ])("$name", ({ rec, slides, own }) => {
    const project = buildPreviewProject(rec);
    expect(project.slides).toEqual(slides);
    expect(project.own).toBe(own);
    expect(project.table.slides[0].timeline.transition).toBeNull();
    expect(project.table.total).toBe(project.table.slides.reduce((n, s) => n + s.timeline.duration_frames, 0));
  });

  it("the frame at the clock is the own start frame plus floor(clock x fps / 1000), clamped into the slide", () => {
    const project = buildPreviewProject(record(2, { transition: FADE, durationMs: 3000 }, { previous: neighbour(1, { durationMs: 2000 }) }));
    const start = project.table.starts[1];
    expect(start).toBe(60);
    expect(frameAtClock(project, 0)).toBe(60);
    expect(frameAtClock(project, 1000)).toBe(90);
    expect(frameAtClock(project, 1033)).toBe(90);
    expect(frameAtClock(project, 1034)).toBe(91);
    expect(frameAtClock(project, 99999)).toBe(60 + 89);
    expect(frameAtClock(project, -40)).toBe(60);
  });

  it("marks the own slide's active action and paints two layers inside the transition", () => {
    const project = buildPreviewProject(
      record(2, { transition: FADE, events: [cameraEvent(30, 60, 0)] }, { previous: neighbour(1, { durationMs: 2000 }), render_actions: [ZOOM] }),
    );
    expect(previewFrame(project, 1500).activeAction).toBe(0);
    expect(previewFrame(project, 2500).activeAction).toBe(-1);
    const inTransition = previewFrame(project, 100);
    expect(inTransition.view.layers.map((l) => l.slideIndex).sort()).toEqual([0, 1]);
    expect(previewFrame(project, 1500).view.layers).toHaveLength(1);
  });

  it("rings the element where a 4:3 slide image holds it, and refuses a rectangle outside the canvas", () => {
    const zoomed = (extra: Partial<Preview>) =>
      previewFrame(buildPreviewProject(record(2, { events: [cameraEvent(0, 80, 0)] }, extra)), 1500).view.layers[0].highlight;
    // ZOOM's box [0.5, 0.4, 0.3, 0.3] on a slide drawn at x 240, 1440 wide.
    expect(zoomed({ content_rect: [240, 0, 1440, 1080] })).toMatchObject({ left: "960.00px", top: "432.00px", width: "432.00px", height: "324.00px" });
    expect(zoomed({})).toMatchObject({ left: "960.00px", width: "576.00px" });
    const error = normalizeError(thrown(() => buildPreviewProject(record(2, {}, { content_rect: [300, 0, 1920, 1080] }))));
    expect(error).toMatchObject({ code: "E402", detail: "content_rect: outside the canvas" });
  });
});

const view: ProjectView = { project_id: "p1", project_path: "/w/Talk.tavpro", name: "Talk", state: "timeline_ready", subtitles: true, template_default: "data_focus_v1" };
const snap = (slides: { slide: number; has_section?: boolean; body?: string }[]): IrSnapshot =>
  ({
    project_id: "p1", project_name: "Talk", active_lang: "en", languages: [], languages_rev: 1,
    slides: slides.map((s) => ({ slide: s.slide, title: `Slide ${s.slide}`, body: s.body ?? "Hello", has_section: s.has_section ?? true, section_hash: `h${s.slide}`, spoken_text: "Hello", elements: [], actions: [] })),
  }) as unknown as IrSnapshot;

function setup(handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}, demo = false) {
  const tr = scriptedTransport(handlers);
  const store = createStore({ invoke: tr.invoke, listen: tr.listen, storage: memoryStorage(), languages: ["en-US"] });
  store.set(demo ? { snapshot: snap([{ slide: 1 }, { slide: 2 }, { slide: 3 }]) } : { projectId: "p1", projectInfo: view, snapshot: snap([{ slide: 1 }, { slide: 2 }, { slide: 3 }]) });
  return { store, tr };
}

const cmds = (tr: ReturnType<typeof scriptedTransport>) => tr.calls.map((c) => c.cmd);

describe("openPreview", () => {
  it("saves the draft first and stops when that save fails", async () => {
    const { store, tr } = setup({
      ir_update_story: () => {
        throw { code: "E401", message_key: "error.ir.story_invalid", detail: "bad", diagnostics: [] };
      },
      ir_preview: () => record(2),
    });
    store.set({ drafts: new Map([[2, "Changed"]]) });
    await store.openPreview(2);
    expect(cmds(tr)).toEqual(["ir_update_story"]);
    expect(store.get()).toMatchObject({ preview: null, previewingSlide: null });
  });

  it("a real project without audio is voiced and fetched again; the first answer stays when the second fetch fails", async () => {
    let fetches = 0;
    const { store, tr } = setup({
      ir_preview: () => {
        fetches++;
        if (fetches === 2) throw { code: "E000", message_key: "error.unknown", detail: "gone" };
        return record(2);
      },
      project_synthesize: () => ({ slide: 2, lang: "en", audio_url: "data:audio/wav;base64,AA", timeline: {}, synth_ms: 5, voice: "af_heart" }),
    });
    const seen: (number | null)[] = [];
    store.s.previewingSlide.subscribe((v) => seen.push(v));
    await store.openPreview(2);
    expect(cmds(tr)).toEqual(["ir_preview", "project_synthesize", "ir_preview"]);
    expect(store.get().preview?.slide).toBe(2);
    expect(store.get().preview?.audio_url).toBeNull();
    expect(store.get().audioBySlide.get("p1:2:en")).toBe("data:audio/wav;base64,AA");
    expect(seen).toEqual([null, 2, null]);
  });

  it("uses the second answer when it succeeds, and never voices a record that has audio", async () => {
    let fetches = 0;
    const voiced = record(2, {}, { audio_url: "data:audio/wav;base64,BB", estimated: false });
    const { store, tr } = setup({
      ir_preview: () => (++fetches === 1 ? record(2) : voiced),
      project_synthesize: () => ({ slide: 2, lang: "en", audio_url: "data:audio/wav;base64,BB" }),
    });
    await store.openPreview(2);
    expect(store.get().preview).toEqual(voiced);
    tr.calls.length = 0;
    await store.openPreview(2);
    expect(cmds(tr)).toEqual(["ir_preview"]);
  });

  it("the demo never synthesises", async () => {
    const { store, tr } = setup({ ir_preview: () => record(2) }, true);
    await store.openPreview(2);
    expect(cmds(tr)).toEqual(["ir_preview"]);
    expect(store.get().preview?.slide).toBe(2);
  });

  it("a record breaking the contract shows the render error and opens nothing", async () => {
    const { store } = setup({ ir_preview: () => record(2, { events: [cameraEvent(0, 10, 3)] }) });
    await store.openPreview(2);
    expect(store.get().preview).toBeNull();
    expect(store.get().error).toMatchObject({ code: "E402", message_key: "error.render.failed" });
    expect(store.get().error?.detail?.startsWith("events[0].action_index")).toBe(true);
    expect(store.get().busy).toBe(false);
  });

  it("does nothing while generation runs and the slide is not done", async () => {
    const { store, tr } = setup({ ir_preview: () => record(2) });
    store.set({ generation: { ...IDLE_GENERATION, running: true, stage: "voicing", done: [1] } });
    await store.openPreview(2);
    expect(tr.calls).toEqual([]);
    expect(store.get().previewingSlide).toBeNull();
  });
});

describe("synthesizeSlide", () => {
  it("stores the audio under project, slide and language, clears the stale mark and marks the slide done once", async () => {
    const { store } = setup({ project_synthesize: (a) => ({ slide: a.slide, lang: "ja", audio_url: `data:audio/wav;base64,${a.slide}` }) });
    store.set({ voiceStale: new Map([[3, "narration"], [1, "narration"]]), generation: { ...IDLE_GENERATION, done: [1, 4] } });
    expect(await store.synthesizeSlide(3)).toBe(true);
    expect(await store.synthesizeSlide(3)).toBe(true);
    const s = store.get();
    expect([...s.audioBySlide]).toEqual([["p1:3:ja", "data:audio/wav;base64,3"]]);
    expect([...s.voiceStale.keys()]).toEqual([1]);
    expect(s.generation.done).toEqual([1, 3, 4]);
    expect(s.generation.stage).toBe("ready");
  });

  it.each([
    { stage: "idle", want: "ready" },
    { stage: "voicing", want: "voicing" },
    { stage: "failed", want: "failed" },
  ] as const)("a generation stage of $stage becomes $want", async ({ stage, want }) => {
    const { store } = setup({ project_synthesize: () => ({ slide: 1, lang: "en", audio_url: "data:x" }) });
    store.set({ generation: { ...IDLE_GENERATION, stage } });
    await store.synthesizeSlide(1);
    expect(store.get().generation.stage).toBe(want);
  });

  it("answers false without a project or on failure", async () => {
    const demo = setup({}, true);
    expect(await demo.store.synthesizeSlide(1)).toBe(false);
    expect(demo.tr.calls).toEqual([]);
    const failing = setup({ project_synthesize: () => { throw { code: "E403", message_key: "error.models.missing", detail: "" }; } });
    expect(await failing.store.synthesizeSlide(1)).toBe(false);
    expect(failing.store.get().audioBySlide.size).toBe(0);
    expect(failing.store.get().error?.code).toBe("E403");
  });
});

describe("previewStep", () => {
  const stepping = () => {
    const { store, tr } = setup({ ir_preview: (a) => record(Number(a.slide)), project_synthesize: (a) => ({ slide: a.slide, lang: "en", audio_url: "data:x" }) });
    store.set({ snapshot: snap([{ slide: 1 }, { slide: 2, has_section: false }, { slide: 3 }, { slide: 4 }]) });
    return { store, tr };
  };

  it.each([
    { name: "forward skips a slide without a section", from: 1, dir: 1, to: 3 },
    { name: "back skips it too", from: 3, dir: -1, to: 1 },
    { name: "nothing past the last slide", from: 4, dir: 1, to: null },
    { name: "nothing before the first slide", from: 1, dir: -1, to: null },
  ] as const)("$name", async ({ from, dir, to }) => {
    const { store, tr } = stepping();
    store.set({ preview: record(from), selected: from });
    await store.previewStep(dir);
    const asked = tr.calls.filter((c) => c.cmd === "ir_preview").map((c) => c.args.slide);
    expect(asked).toEqual(to === null ? [] : [to, to]);
    expect(store.get().selected).toBe(to ?? from);
    if (to !== null) expect(store.get().preview?.slide).toBe(to);
  });

  it("does nothing onto a slide waiting for generation", async () => {
    const { store, tr } = stepping();
    store.set({ preview: record(1), selected: 1, generation: { ...IDLE_GENERATION, running: true, stage: "voicing", done: [1] } });
    await store.previewStep(1);
    expect(tr.calls).toEqual([]);
    expect(store.get().selected).toBe(1);
  });
});

describe("dialog keys", () => {
  function mount(preview: Preview) {
    const { store, tr } = setup({ ir_preview: (a) => record(Number(a.slide)) }, true);
    store.set({ preview });
    const toasts: string[] = [];
    const ui = render(
      <StoreContext.Provider value={store}>
        <input aria-label="other" />
        <PreviewHost onToast={(t) => toasts.push(t)} />
      </StoreContext.Provider>,
    );
    return { store, tr, ui, toasts };
  }

  it("is a dialog named by its title that takes the focus; Escape closes it", () => {
    const { store, ui } = mount(record(2));
    const dialog = ui.getByRole("dialog", { name: "Preview of slide 2 (English)" });
    expect(document.activeElement).toBe(dialog);
    expect(ui.getByRole("button", { name: "Pause" }).textContent).toBe("❚❚");
    expect(ui.getByRole("slider", { name: "Position" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(store.get().preview).toBeNull();
  });

  it("Space toggles play everywhere with its default prevented", () => {
    const { ui } = mount(record(2));
    const input = ui.getByLabelText("other");
    const event = new KeyboardEvent("keydown", { key: " ", code: "Space", bubbles: true, cancelable: true });
    act(() => void input.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(ui.getByRole("button", { name: "Play" }).textContent).toBe("▶");
  });

  it("the arrows are ignored while an input has the key, and step otherwise", async () => {
    const { tr, ui, store } = mount(record(2));
    fireEvent.keyDown(ui.getByLabelText("other"), { key: "ArrowRight" });
    fireEvent.keyDown(ui.getByRole("slider"), { key: "ArrowLeft" });
    await Promise.resolve();
    expect(tr.calls).toEqual([]);
    fireEvent.keyDown(window, { key: "ArrowRight" });
    await new Promise((r) => setTimeout(r, 0));
    expect(tr.calls.map((c) => c.args.slide)).toEqual([3]);
    expect(store.get().preview?.slide).toBe(3);
  });

  it("an arrow onto a slide waiting for generation shows the toast instead", () => {
    const { tr, toasts, store, ui } = mount(record(2));
    act(() => store.set({ generation: { ...IDLE_GENERATION, running: true, stage: "voicing", done: [1, 2] } }));
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(toasts).toEqual(["This slide is still waiting for generation"]);
    expect(tr.calls).toEqual([]);
    expect(ui.getByText("Next ›").closest("button")?.getAttribute("title")).toBe("This slide is still waiting for generation");
  });
});

describe("voice tag", () => {
  // The slide's own audio exists in every row: a silent slide has its silent track.
  const cases: { name: string; has_section: boolean; spoken: string; audio: string | null; tag: string }[] = [
    { name: "a slide with words and audio", has_section: true, spoken: "Hello there", audio: "/a/2.wav", tag: "With voice" },
    { name: "a section whose words are all directives", has_section: true, spoken: "  \n ", audio: "/a/2.wav", tag: "Silent slide" },
    { name: "a slide without a section", has_section: false, spoken: "", audio: "/a/2.wav", tag: "Silent slide" },
    { name: "a slide with words but no audio yet", has_section: true, spoken: "Hello there", audio: null, tag: "No voice yet" },
  ];
  it.each(cases)("the preview tags $name by what it speaks", ({ has_section, spoken, audio, tag }) => {
    const { store } = setup({}, true);
    const base = store.get().snapshot!;
    store.set({
      snapshot: { ...base, slides: base.slides.map((s) => (s.slide === 2 ? { ...s, has_section, body: has_section ? s.body : "", spoken_text: spoken } : s)) },
      preview: record(2, {}, { audio_url: audio }),
    });
    const ui = render(
      <StoreContext.Provider value={store}>
        <PreviewHost onToast={() => undefined} />
      </StoreContext.Provider>,
    );
    const tags = [...ui.container.querySelectorAll(".preview-tags .tag")].map((e) => e.textContent);
    expect(tags).toContain(tag);
    for (const other of ["With voice", "Silent slide", "No voice yet"]) if (other !== tag) expect(tags).not.toContain(other);
  });
});
