import { act, fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { dropHits } from "../../src/start/PathField";
import { canCreate, StartScreen, withDeck, type NewForm } from "../../src/start/StartScreen";
import { StoreContext } from "../../src/hooks";
import { createStore } from "../../src/store";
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
