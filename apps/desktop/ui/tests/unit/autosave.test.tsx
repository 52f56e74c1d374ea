import { act, fireEvent, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeCore, mountCard, slideView, snapshotOf, storeWith } from "./slides";
import { deferred } from "./support";

const start = () => snapshotOf([slideView(1, { body: "" })]);

function setup() {
  const core = fakeCore(start());
  const { store, transport } = storeWith(start(), core.handlers);
  mountCard(store, 1);
  const field = screen.getByRole("textbox", { name: "Narration" }) as HTMLTextAreaElement;
  let typed = "";
  const type = (more: string) => {
    typed += more;
    field.value = typed;
    fireEvent.input(field);
  };
  const saves = () => transport.calls.filter((c) => c.cmd === "ir_update_story").map((c) => c.args.text);
  return { core, store, field, type, saves, typed: () => typed };
}
const wait = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("autosave", () => {
  it("saves 600 ms after the last keystroke; each keystroke restarts the delay", async () => {
    const { type, saves, store } = setup();
    type("a");
    await wait(599);
    expect(saves()).toEqual([]);
    type("b");
    await wait(400);
    type("c");
    await wait(599);
    expect(saves()).toEqual([]);
    await wait(1);
    expect(saves()).toEqual(["abc"]);
    expect(store.get().drafts.size).toBe(0);
  });

  it("nothing is sent while busy; the save follows 600 ms after busy clears", async () => {
    const { type, saves, store } = setup();
    act(() => store.set({ busy: true }));
    type("a");
    await wait(2000);
    expect(saves()).toEqual([]);
    act(() => store.set({ busy: false }));
    await wait(599);
    expect(saves()).toEqual([]);
    await wait(1);
    expect(saves()).toEqual(["a"]);
  });

  it("a text the core refuses is not sent again until it changes; the card says it is not saved; Back's saves skip it", async () => {
    const core = fakeCore(start());
    const update = core.handlers.ir_update_story!;
    core.handlers.ir_update_story = async (a) => {
      if (String(a.text).startsWith("big")) {
        throw {
          code: "E401", message_key: "error.ir.story_invalid", detail: "",
          diagnostics: [{ source: "story", code: "STORY001", severity: "error", line: 1, message: "脚本过大：9 字节，上限 4 字节（4 MiB）" }],
        };
      }
      return update(a);
    };
    const { store, transport } = storeWith(start(), core.handlers);
    mountCard(store, 1);
    const field = screen.getByRole("textbox", { name: "Narration" }) as HTMLTextAreaElement;
    const saves = () => transport.calls.filter((c) => c.cmd === "ir_update_story").map((c) => c.args.text);
    field.value = "big text";
    fireEvent.input(field);
    await wait(600);
    expect(saves()).toEqual(["big text"]);
    // busy went up and down with the refused save: no second try for the same text.
    await wait(5000);
    fireEvent.blur(field);
    await wait(600);
    expect(saves()).toEqual(["big text"]);
    expect(screen.getByText("Not saved — the file is unchanged")).toBeTruthy();
    expect(screen.getByText("Script too large：")).toBeTruthy();
    expect(await store.saveDrafts()).toBe(true);
    expect(saves()).toEqual(["big text"]);
    // A changed text is saved as usual.
    field.value = "small";
    fireEvent.input(field);
    await wait(600);
    expect(saves()).toEqual(["big text", "small"]);
    expect(core.body(1)).toBe("small");
  });

  it("a composition pauses it; blur saves at once", async () => {
    const { type, saves, field } = setup();
    type("a");
    fireEvent.compositionStart(field);
    await wait(2000);
    expect(saves()).toEqual([]);
    fireEvent.compositionEnd(field);
    await wait(600);
    expect(saves()).toEqual(["a"]);
    type("b");
    fireEvent.blur(field);
    await wait(0);
    expect(saves()).toEqual(["a", "ab"]);
  });

  // Each step: type text, advance the clock, hold or release the core's answers, or let
  // another writer change the slide (a conflict) and then overwrite.
  type Step = { type?: string; wait?: number; hold?: true; release?: true; other?: string; overwrite?: true };
  const cases: { name: string; steps: Step[] }[] = [
    { name: "typing during a save", steps: [{ type: "one" }, { hold: true }, { wait: 600 }, { type: " two" }, { release: true }, { wait: 700 }] },
    {
      name: "an answer arriving after the next keystrokes",
      steps: [{ type: "a" }, { hold: true }, { wait: 600 }, { type: "b" }, { wait: 300 }, { type: "c" }, { wait: 900 }, { release: true }, { wait: 700 }],
    },
    {
      name: "a conflict in between, then overwrite",
      steps: [{ type: "mine" }, { other: "theirs" }, { wait: 600 }, { type: " more" }, { wait: 700 }, { overwrite: true }, { wait: 700 }],
    },
    {
      name: "a conflict answered late while typing goes on",
      steps: [{ type: "x" }, { other: "theirs" }, { hold: true }, { wait: 600 }, { type: "y" }, { release: true }, { wait: 700 }, { overwrite: true }, { wait: 700 }],
    },
  ];
  for (const c of cases) {
    it(`ends with the last typed text saved and shown: ${c.name}`, async () => {
      const { core, store, field, type, typed } = setup();
      let gate: ReturnType<typeof deferred<void>> | null = null;
      for (const step of c.steps) {
        if (step.type) type(step.type);
        if (step.hold) {
          gate = deferred<void>();
          core.hold(gate.promise);
        }
        if (step.release) {
          core.hold(null);
          gate!.resolve();
        }
        if (step.other) core.edit(1, step.other);
        if (step.overwrite) {
          expect(store.get().conflict).toEqual({ kind: "slide", slide: 1 });
          await store.resolveConflict("overwrite");
        }
        if (step.wait) await wait(step.wait);
        expect(field.value).toBe(typed());
      }
      await wait(1000);
      expect(core.body(1)).toBe(typed());
      expect(field.value).toBe(typed());
      expect(store.get().drafts.size).toBe(0);
      expect(store.get().conflict).toBeNull();
    });
  }
});
