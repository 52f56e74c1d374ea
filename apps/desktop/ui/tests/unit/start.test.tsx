import { act, fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { makeTranslator } from "../../src/i18n";
import { dropHits } from "../../src/start/PathField";
import { RECENT_KEY } from "../../src/start/recent";
import { canCreate, StartScreen, withDeck, type NewForm } from "../../src/start/StartScreen";
import { StoreContext } from "../../src/hooks";
import { markText, recentMarks } from "../../src/start/work";
import { createStore } from "../../src/store";
import type { ProjectWorkView } from "../../src/types";
import { flush, memoryStorage, scriptedTransport } from "./support";

const form = (over: Partial<NewForm> = {}): NewForm => ({ deck: "", output: "", edited: false, sandboxed: false, ...over });

describe("new-project form rules", () => {
  it("the output folder follows the deck until typed; never when sandboxed", () => {
    expect(withDeck(form(), "/a/b/deck.pptx").output).toBe("/a/b");
    expect(withDeck(form({ output: "/x" }), "").output).toBe("");
    expect(withDeck(form({ edited: true, output: "/mine" }), "/a/deck.pptx").output).toBe("/mine");
    expect(withDeck(form({ sandboxed: true, output: "/box" }), "/a/deck.pptx").output).toBe("/box");
  });

  it.each([
    [form({ deck: "/a.pptx", output: "/o" }), false, null, true],
    [form({ deck: "/a.pptx" }), false, null, false],
    [form({ output: "/o" }), false, null, false],
    [form({ deck: "/a.pptx", output: "/o" }), true, null, false],
    [form({ deck: "/a.pptx", output: "/o" }), false, "status.opening", false],
  ])("create enabled %#", (f, busy, preparing, want) => expect(canCreate(f, "data_focus_v1", busy, preparing)).toBe(want));

  it("drops hit the field as given or divided by the pixel ratio", () => {
    const rect = { left: 100, top: 100, right: 300, bottom: 140 };
    expect(dropHits(rect, 200, 120, 2)).toBe(true);
    expect(dropHits(rect, 400, 240, 2)).toBe(true);
    expect(dropHits(rect, 900, 900, 2)).toBe(false);
  });
});

describe("start screen", () => {
  function mount(env: () => unknown) {
    const tr = scriptedTransport({ ui_environment: env });
    const store = createStore({ invoke: tr.invoke, listen: tr.listen, storage: memoryStorage(), languages: ["en-US"] });
    render(
      <StoreContext.Provider value={store}>
        <StartScreen onToast={() => {}} onDemo={() => {}} />
      </StoreContext.Provider>,
    );
    return { tr, store };
  }

  it("ui_environment fills only an empty output field; create waits for both paths", async () => {
    mount(() => ({ sandboxed: false, default_output_dir: "/home/u/Tavrel" }));
    await flush();
    const output = screen.getByLabelText("Output folder") as HTMLInputElement;
    expect(output.value).toBe("/home/u/Tavrel");
    const create = screen.getByRole("button", { name: "Create project" }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    fireEvent.input(screen.getByLabelText("PPTX file"), { target: { value: "/d/deck.pptx" } });
    expect(output.value).toBe("/d");
    expect(create.disabled).toBe(false);
    expect(screen.getByRole("group", { name: "Template" })).toBeTruthy();
    expect((screen.getByRole("radio", { name: /Standard/ }) as HTMLInputElement).checked).toBe(true);
  });

  it("a short command of the page leaves the fields open to typing and holds only the buttons; the screen's own open closes them", async () => {
    const { tr, store } = mount(() => ({ sandboxed: false, default_output_dir: "/o" }));
    await flush();
    const field = screen.getByLabelText("Project file (.tavpro)") as HTMLInputElement;
    const openButton = () => screen.getByRole("button", { name: "Open project" }) as HTMLButtonElement;
    fireEvent.input(field, { target: { value: "/w/talk.tavpro" } });
    act(() => store.set({ busy: true }));
    expect([field.disabled, openButton().disabled]).toEqual([false, true]);
    expect((screen.getByLabelText("PPTX file") as HTMLInputElement).disabled).toBe(false);
    act(() => store.set({ busy: false }));
    tr.handlers.project_open = () => new Promise(() => {});
    fireEvent.click(openButton());
    await flush();
    expect(field.disabled).toBe(true);
  });

  it("a failed ui_environment changes nothing", async () => {
    mount(() => {
      throw "Command ui_environment not found";
    });
    await flush();
    expect((screen.getByLabelText("Output folder") as HTMLInputElement).value).toBe("");
  });

  it("sandboxed", async () => {
    mount(() => ({ sandboxed: true, default_output_dir: "/box" }));
    await flush();
    expect(screen.getByText(/The App Sandbox can only write/)).toBeTruthy();
    fireEvent.input(screen.getByLabelText("PPTX file"), { target: { value: "/d/deck.pptx" } });
    expect((screen.getByLabelText("Output folder") as HTMLInputElement).value).toBe("/box");
  });
});

describe("recent projects' work", () => {
  const exporting = (overall?: number, cancel: string | null = null) => ({
    run: 3, running: true, output: "/w/Talk.mp4", cancel, result: null, error: null,
    progress: overall === undefined ? null : { project_id: "p1", stage: "rendering", step: "capturing", done: 4, total: 10, overall },
  });
  const ended = (over: Record<string, unknown>) => ({ run: 3, running: false, output: "/w/Talk.mp4", progress: null, cancel: null, result: null, error: null, ...over });
  const generating = { run: 4, running: true, step: "generate", stage: "scripting", total: 3, current: 2, done: [1], voiced: [], warnings: [], text_drafts: [], imported: null, summary: null, error: null };
  const work = (exp: unknown, gen: unknown = null) => ({ project_id: "p1", export: exp, generation: gen }) as unknown as ProjectWorkView;

  it.each<[string, ProjectWorkView | null, string[]]>([
    ["nothing open there", null, []],
    ["an open project at rest", work(null), []],
    ["an export before its first step", work(exporting()), ["Exporting video"]],
    ["an export's share", work(exporting(0.424)), ["Exporting video · 42%"]],
    ["an export asked to stop, still running", work(exporting(0.5, "asked")), ["Exporting video · 50%"]],
    ["a video written, not yet shown", work(ended({ result: { output: "/w/Talk.mp4", credits: [] } })), ["Export finished"]],
    ["an export that failed", work(ended({ error: { code: "E502", message_key: "error.render.failed" } })), ["Export failed"]],
    ["an export stopped", work(ended({ error: { code: "E505", message_key: "error.export.cancelled" } })), []],
    ["a generation", work(null, generating), ["Generating"]],
    ["a generation that ended", work(null, { ...generating, running: false, stage: "ready" }), []],
    ["both", work(exporting(0.1), generating), ["Exporting video · 10%", "Generating"]],
  ])("%s", (_what, w, want) => {
    expect(recentMarks(w).map((m) => markText(makeTranslator("en-US"), m))).toEqual(want);
  });

  function mountRecent(answers: Record<string, ProjectWorkView | null>) {
    const storage = memoryStorage();
    storage.setItem(RECENT_KEY, JSON.stringify(Object.keys(answers).map((path, i) => ({ path, name: `Deck ${i}`, at: i }))));
    const asked: string[] = [];
    const tr = scriptedTransport({
      ui_environment: () => ({ sandboxed: false, default_output_dir: "/o" }),
      project_work: (a) => {
        asked.push(String(a.project_path));
        return answers[String(a.project_path)] ?? { project_id: null, export: null, generation: null };
      },
    });
    const store = createStore({ invoke: tr.invoke, listen: tr.listen, storage, languages: ["en-US"] });
    const view = render(
      <StoreContext.Provider value={store}>
        <StartScreen onToast={() => {}} onDemo={() => {}} />
      </StoreContext.Provider>,
    );
    const marks = () =>
      [...view.container.querySelectorAll(".recent li")].map((li) => [...li.querySelectorAll(".recent-work")].map((m) => m.textContent));
    return { tr, asked, marks, unmount: view.unmount };
  }

  it("asks the shell by each folder and follows what it tells every page", async () => {
    const answers: Record<string, ProjectWorkView | null> = { "/w/a.tavpro": work(exporting(0.2)), "/w/b.tavpro": null };
    const { tr, asked, marks, unmount } = mountRecent(answers);
    await expect.poll(marks).toEqual([["Exporting video · 20%"], []]);
    expect(asked.sort()).toEqual(["/w/a.tavpro", "/w/b.tavpro"]);

    // The share moves, and never falls back; another project's step moves nothing.
    act(() => tr.emit("export:progress", { project_id: "p1", stage: "rendering", step: "encoding", done: 5, total: 10, overall: 0.61 }));
    act(() => tr.emit("export:progress", { project_id: "p1", stage: "rendering", step: "encoding", done: 4, total: 10, overall: 0.55 }));
    act(() => tr.emit("export:progress", { project_id: "p9", stage: "rendering", step: "encoding", done: 9, total: 10, overall: 0.9 }));
    expect(marks()).toEqual([["Exporting video · 61%"], []]);

    // The export's end, as the shell tells it.
    act(() => tr.emit("project:work", work(ended({ result: { output: "/w/a.mp4", credits: [] } }))));
    expect(marks()).toEqual([["Export finished"], []]);

    // A project opened since in the other folder: asked again when the shell tells of it.
    answers["/w/b.tavpro"] = { project_id: "p2", export: null, generation: generating } as unknown as ProjectWorkView;
    asked.length = 0;
    act(() => tr.emit("project:work", answers["/w/b.tavpro"]));
    await expect.poll(marks).toEqual([["Export finished"], ["Generating"]]);
    expect(asked).toEqual(["/w/b.tavpro"]);

    // Another page has shown the video; the other project's close stops its run.
    act(() => tr.emit("project:work", work(null)));
    act(() => tr.emit("project:work", { project_id: "p2", export: null, generation: null, closed: true }));
    expect(marks()).toEqual([[], []]);

    unmount();
    await expect.poll(() => tr.listenerCount("project:work") + tr.listenerCount("export:progress")).toBe(0);
  });

  it("a shell that cannot be asked shows no mark", async () => {
    const { tr, marks } = mountRecent({ "/w/a.tavpro": null });
    tr.handlers.project_work = () => {
      throw "connection to Tavrel closed";
    };
    await flush();
    await flush();
    expect(marks()).toEqual([[]]);
  });
});
