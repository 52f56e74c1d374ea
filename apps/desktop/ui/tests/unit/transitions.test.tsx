import { fireEvent, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { durationOptions, durationText, transitionText } from "../../src/cards/transitions";
import { mountCard, slideView, snapshotOf, storeWith } from "./slides";
import { flush } from "./support";

describe("transition texts and durations", () => {
  it("durations: the fixed six with the one in force, once each, ascending", () => {
    expect(durationOptions(1200).map(durationText)).toEqual(["0.3 s", "0.5 s", "0.7 s", "1.0 s", "1.2 s", "1.5 s", "2.0 s"]);
    expect(durationOptions(700)).toEqual([300, 500, 700, 1000, 1500, 2000]);
    expect(durationText(300)).toBe("0.3 s");
  });

  it.each([
    ["none", undefined, 700, "none"],
    ["fade_cross", undefined, 700, "fade_cross 700ms"],
    ["dip", "black", 700, "dip black 700ms"],
    ["push", "left", 800, "push left 800ms"],
  ])("%s %s %d → %s", (effect, param, ms, want) => expect(transitionText(effect, param, ms)).toBe(want));
});

describe("transition row", () => {
  const sent = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
    calls.filter((c) => c.cmd === "ir_set_transition").map((c) => c.args);
  const setup = (slides = [slideView(1), slideView(2, { transition: { effect: "cover", param: "right", duration_ms: 800 }, transition_explicit: true })]) => {
    const snap = snapshotOf(slides);
    return storeWith(snap, { ir_set_transition: () => snap, ir_update_story: () => { throw { code: "E401", message_key: "error.ir.story_invalid", detail: "" }; }, project_audio_state: () => [] });
  };

  it("choosing push on an explicit cover right 800ms sends push left 800ms; default sends null", async () => {
    const { store, transport } = setup();
    mountCard(store, 2);
    expect((screen.getByLabelText("Direction") as HTMLSelectElement).value).toBe("right");
    expect([...(screen.getByLabelText("Duration") as HTMLSelectElement).options].map((o) => o.textContent)).toContain("0.8 s");
    fireEvent.change(screen.getByLabelText("Transition"), { target: { value: "push" } });
    await flush();
    fireEvent.change(screen.getByLabelText("Direction"), { target: { value: "up" } });
    await flush();
    fireEvent.change(screen.getByLabelText("Duration"), { target: { value: "1500" } });
    await flush();
    fireEvent.change(screen.getByLabelText("Transition"), { target: { value: "default" } });
    await flush();
    expect(sent(transport.calls)).toEqual([
      { project_id: "p", slide: 2, transition: "push left 800ms" },
      { project_id: "p", slide: 2, transition: "cover up 800ms" },
      { project_id: "p", slide: 2, transition: "cover right 1500ms" },
      { project_id: "p", slide: 2, transition: null },
    ]);
  });

  it("apply to all takes two steps; on a slide that follows the default it sends null for every slide", async () => {
    const { store, transport } = setup([slideView(1), slideView(2)]);
    mountCard(store, 2);
    expect(screen.queryByLabelText("Direction")).toBeNull();
    expect((screen.getByLabelText("Duration") as HTMLSelectElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Apply to all slides" }));
    expect(screen.getByText(/Overwrite every slide's transition/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await flush();
    expect(sent(transport.calls)).toEqual([{ project_id: "p", transition: null }]);
    expect(screen.getByRole("button", { name: "Apply to all slides" })).toBeTruthy();
  });

  it("the first slide with a section has its selects disabled and the hint", () => {
    const { store } = setup([slideView(1, { has_section: false }), slideView(2)]);
    mountCard(store, 2);
    expect((screen.getByLabelText("Transition") as HTMLSelectElement).disabled).toBe(true);
    expect(screen.getByText("The first slide has no slide before it, so it does not transition")).toBeTruthy();
  });

  it("setTransition saves pending drafts first and sends nothing when one save fails", async () => {
    const { store, transport } = setup();
    store.set({ drafts: new Map([[2, "new text"]]) });
    await store.setTransition(2, "none");
    expect(transport.calls.map((c) => c.cmd)).toEqual(["ir_update_story"]);
    expect(store.get().drafts.get(2)).toBe("new text");
    expect(store.get().error?.code).toBe("E401");

    const ok = storeWith(snapshotOf([slideView(1), slideView(2), slideView(3)]), {
      ir_update_story: (a) => ({ new_hash: "n", warnings: [], ir: snapshotOf([slideView(1), slideView(2), slideView(3, { body: String(a.text) })]) }),
      ir_set_transition: () => snapshotOf([slideView(1), slideView(2), slideView(3, { body: "three" })]),
      project_audio_state: () => [],
    });
    ok.store.set({ drafts: new Map([[3, "three"]]) });
    await ok.store.setTransition(null, "fade_cross 700ms");
    expect(ok.transport.calls.map((c) => c.cmd)).toEqual(["ir_update_story", "project_audio_state", "ir_set_transition"]);
    expect(ok.transport.calls[2].args).toEqual({ project_id: "p", transition: "fade_cross 700ms" });
  });

  it("a saved text without the slide's transition directive says the transition went with it", async () => {
    const cover = { transition: { effect: "cover", param: "right", duration_ms: 800 }, transition_explicit: true };
    const run = async (keeps: boolean) => {
      const { store } = storeWith(snapshotOf([slideView(1), slideView(2, { body: "[transition: cover right 800ms] Old.", ...cover })]), {
        ir_update_story: (a) => ({
          new_hash: "n", warnings: [],
          ir: snapshotOf([slideView(1), slideView(2, { body: String(a.text), ...(keeps ? cover : {}) })]),
        }),
        project_audio_state: () => [],
      });
      store.setDraft(2, keeps ? "[transition: cover right 800ms] New." : "All new text.");
      expect(await store.saveSlide(2)).toBe(true);
      return store.get().report;
    };
    const report = await run(false);
    expect(report?.notices).toEqual([{ slide: 2, message_key: "notice.transitionRemoved", detail: "" }]);
    expect(report?.applied).toBe(true);
    expect(await run(true)).toBeNull();
  });

  it("the note that a transition went with its text goes once the slide has it again (its Undo)", async () => {
    const cover = { transition: { effect: "cover", param: "right", duration_ms: 800 }, transition_explicit: true };
    const { store } = storeWith(snapshotOf([slideView(1), slideView(2, { body: "[transition: cover right 800ms] Old.", ...cover })]), {
      ir_update_story: (a) => {
        const kept = String(a.text).includes("[transition:");
        return { new_hash: "n", warnings: [], ir: snapshotOf([slideView(1), slideView(2, { body: String(a.text), ...(kept ? cover : {}) })]) };
      },
      project_audio_state: () => [],
    });
    store.setDraft(2, "All new text.");
    expect(await store.saveSlide(2)).toBe(true);
    expect(store.get().report?.notices.map((n) => n.message_key)).toEqual(["notice.transitionRemoved"]);
    expect(await store.undoSlide(2)).toBe(true);
    expect(store.get().snapshot!.slides[1].body).toBe("[transition: cover right 800ms] Old.");
    expect(store.get().report).toBeNull();
  });
});
