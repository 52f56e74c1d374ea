import { fireEvent, screen, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { focusTargets } from "../../src/cards/hover";
import { displayTitle } from "../../src/cards/title";
import { badgePlaces } from "../../src/cards/SlideImage";
import type { ElementView } from "../../src/types";
import { enUS } from "../../src/i18n/messages/en-US";
import { mountCard, projectView, slideView, snapshotOf, storeWith } from "./slides";
import { flush } from "./support";

describe("title display", () => {
  it.each([
    ["Revenue [focus: chart]  growth", "Revenue growth"],
    ["[transition: push left 800ms] Intro", "Intro"],
    ["A [reveal:x] B [hide: y] C", "A B C"],
    ["[pause: 1s]Wait[speed:1.2] [say: ex] [lang: ja]", "Wait"],
    ["[next] One [break] two [emph]three[/emph]", "One two three"],
    ["Keep   these  blanks ", "Keep   these  blanks "],
    ["Not a directive [unknown: x]", "Not a directive [unknown: x]"],
    ["[focus: a\n] stays", "[focus: a\n] stays"],
  ])("%j → %j", (title, want) => expect(displayTitle(title)).toBe(want));
});

describe("focus targets", () => {
  const shape = (id: string, over: Partial<ElementView> = {}): ElementView => ({ id, kind: "shape", text: "", aliases: [], ...over });

  it("shapes without text or alias are no targets; two aliases give two entries; no alias gives the id", () => {
    expect(focusTargets({ elements: [shape("s1"), shape("s2")] })).toEqual([]);
    const targets = focusTargets({
      elements: [shape("s1"), shape("s2", { aliases: ["a", "b"] }), shape("s3", { text: "Hi" }), { ...shape("pic_1"), kind: "pic" }],
    });
    expect(targets.map((x) => x.name)).toEqual(["a", "b", "s3", "pic_1"]);
  });
});

describe("card", () => {
  const chart: ElementView = { id: "chart_1", kind: "chart", text: "", aliases: ["revenue_chart"], bbox: [0.1, 0.3, 0.8, 0.6] };

  it("a narration read from the slide text says so from the snapshot, with a retry of that slide; an edit hides it", async () => {
    const { store, transport } = storeWith(snapshotOf([slideView(1), slideView(2)], { text_drafts: { 1: "error.llm.server_missing" } }), {
      project_generate: () => ({ slides: 2, voiced: 2, warnings: [] }),
      ir_get: () => snapshotOf([slideView(1), slideView(2)]),
      project_get: () => projectView,
      project_audio_state: () => [],
    });
    mountCard(store, 1);
    expect(document.querySelector(".text-draft")!.textContent).toBe(`Read from the slide text, not written by the language model: ${enUS["error.llm.server_missing"]}`);
    fireEvent.click(screen.getByRole("button", { name: "Retry with the model" }));
    await flush();
    expect(transport.calls.find((c) => c.cmd === "project_generate")?.args).toEqual({ project_id: "p", redraft: [1] });
    store.set({ undoStack: new Map([[1, ["before"]]]) });
    await flush();
    expect(document.querySelector(".text-draft")).toBeNull();
  });

  it("a silent slide shows no chips, no voice section and a disabled preview button", async () => {
    const silent = slideView(2, { has_section: false, body: "", elements: [chart] });
    const { store } = storeWith(snapshotOf([slideView(1), silent]));
    store.set({ voiceCatalog: { options: [{ id: "v", label: "V" }], current: "", auto: "v", overrides: {} }, voiceCatalogLang: "en" });
    mountCard(store, 2);
    expect(screen.queryByText("Focus targets")).toBeNull();
    expect(screen.queryByLabelText("Voice for this slide")).toBeNull();
    expect((screen.getByRole("button", { name: /Preview/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("This slide has no narration section, so it plays silently.")).toBeTruthy();
  });

  it("action boxes are numbered over the whole list, one box and one strip for actions on the same box, dashed for pan and zoom, with tooltips", () => {
    const A = [0.1, 0.2, 0.3, 0.4] as [number, number, number, number];
    const B = [0.5, 0.5, 0.2, 0.2] as [number, number, number, number];
    const act = (type: string, box: typeof A | null, word: string | null) => ({
      type, target_bbox: box, trigger_word: word, occurrence: 0, duration_ms: 800, degraded: false,
    });
    const nearA = [0.105, 0.21, 0.29, 0.39] as [number, number, number, number];
    const actions = [act("camera_overview", null, null), act("zoom_and_highlight", A, "growth"), act("pan_and_zoom", B, null), act("reveal", nearA, null)];
    const { store } = storeWith(snapshotOf([slideView(1, { actions })]));
    const { container } = mountCard(store, 1);
    const boxes = [...container.querySelectorAll<HTMLElement>(".action-box")];
    expect(boxes.map((b) => b.classList.contains("dashed"))).toEqual([false, true]);
    expect([...container.querySelectorAll(".action-nums")].map((n) => [...n.querySelectorAll(".action-num")].map((x) => x.textContent))).toEqual([["2", "4"], ["3"]]);
    expect(boxes[0].title).toBe("2 · Zoom & highlight · growth\n4 · Reveal");
    expect(boxes[0].style.left).toBe("10%");
    expect(boxes[0].style.height).toBe("40%");
  });

  it("number strips sit above their boxes, inside at the right without room, and never on one another", () => {
    const image = { width: 400, height: 225 };
    const strip = (left: number, top: number, right: number, bottom: number, width = 20) => ({ box: { left, top, right, bottom }, width, height: 16 });
    const cases: { what: string; strips: ReturnType<typeof strip>[]; want: { left: number; top: number }[] }[] = [
      { what: "room above", strips: [strip(40, 60, 200, 120)], want: [{ left: 40, top: 44 }] },
      { what: "no room above: inside, at the right", strips: [strip(40, 5, 200, 80)], want: [{ left: 180, top: 5 }] },
      { what: "the whole height: inside, at the right", strips: [strip(40, 0, 200, 225)], want: [{ left: 180, top: 0 }] },
      { what: "at the right edge: kept inside", strips: [strip(390, 60, 400, 120)], want: [{ left: 380, top: 44 }] },
      { what: "two boxes at one corner: side by side", strips: [strip(40, 60, 200, 120), strip(40, 60, 120, 90)], want: [{ left: 40, top: 44 }, { left: 62, top: 44 }] },
      { what: "a full row: the next row", strips: [strip(370, 60, 400, 120, 30), strip(370, 60, 400, 100, 30)], want: [{ left: 370, top: 44 }, { left: 370, top: 62 }] },
    ];
    for (const c of cases) expect(badgePlaces(c.strips, image), c.what).toEqual(c.want);
  });

  it("on a 4:3 slide image the action and hover boxes sit where the image holds the slide", async () => {
    const zoom = { type: "zoom_and_highlight", target_bbox: [0.1, 0.2, 0.3, 0.4] as [number, number, number, number], trigger_word: null, occurrence: 0, duration_ms: 800, degraded: false };
    const slides = [1, 2].map((n) => slideView(n, { actions: [zoom], elements: [chart] }));
    const { store } = storeWith(snapshotOf(slides), {
      ir_get: () => snapshotOf(slides),
      project_audio_state: () => [],
      // Slide 1 drawn 1440 px wide from x 240; slide 2's rectangle leaves the canvas and is not used.
      project_thumbnails: () => [
        { slide: 1, data_url: "data:image/png;base64,AA", content_rect: [240, 0, 1440, 1080] },
        { slide: 2, data_url: "data:image/png;base64,AA", content_rect: [300, 0, 1920, 1080] },
      ],
    });
    await store.load();
    const placed = (el: HTMLElement) => [el.style.left, el.style.top, el.style.width, el.style.height];
    const one = mountCard(store, 1);
    expect(placed(one.container.querySelector<HTMLElement>(".action-box")!)).toEqual(["20%", "20%", "22.5%", "40%"]);
    fireEvent.mouseEnter(screen.getByRole("button", { name: "Chart 1" }));
    expect(placed(one.container.querySelector<HTMLElement>(".hover-box")!)).toEqual(["20%", "30%", "60%", "60%"]);
    one.unmount();
    const two = mountCard(store, 2);
    expect(placed(two.container.querySelector<HTMLElement>(".action-box")!)).toEqual(["10%", "20%", "30%", "40%"]);
  });

  it("hovering a chip shows its label and box; a click inserts the directive at the caret and stores the draft", async () => {
    const { store } = storeWith(snapshotOf([slideView(1, { body: "See the chart.", elements: [chart] })]));
    const { container } = mountCard(store, 1);
    // The chip reads the element's name; the directive keeps the alias.
    const chip = screen.getByRole("button", { name: "Chart 1" });
    fireEvent.mouseEnter(chip);
    expect(container.querySelector(".hover-label")!.textContent).toBe("Chart 1 · center · ~48% of the slide");
    expect(container.querySelector(".hover-box")).not.toBeNull();
    const field = screen.getByRole("textbox", { name: "Narration" }) as HTMLTextAreaElement;
    field.setSelectionRange(4, 4);
    expect(fireEvent.mouseDown(chip)).toBe(false); // default prevented: the focus stays in the editor
    fireEvent.click(chip);
    expect(store.get().drafts.get(1)).toBe("See [focus: revenue_chart] the chart.");
    fireEvent.mouseLeave(chip);
    expect(container.querySelector(".hover-box")).toBeNull();
    expect(container.querySelector(".hover-label")!.textContent).toMatch(/^Point at/);
  });

  it("problems list save errors before the slide's diagnostics", async () => {
    const diag = { source: "story", code: "STORY005", severity: "warning", line: 3, slide: 1, message: "empty" };
    const { store } = storeWith(snapshotOf([slideView(1, { diagnostics: [diag] })]));
    store.set({ slideErrors: new Map([[1, [{ ...diag, code: "STORY003", severity: "error", message: "bad directive" }]]]) });
    mountCard(store, 1);
    const items = within(screen.getByText("Problems").nextElementSibling as HTMLElement).getAllByRole("listitem");
    expect(items.map((li) => li.querySelector(".tech-details pre")!.textContent)).toEqual(["STORY003", "STORY005"]);
    await flush();
  });
});

describe("motion", () => {
  const motion = (over: object) => slideView(1, { motion: { override: null, effective: null, highlight: null, source: "auto", can_focus: false, ...over } });
  const storyboard = (warnings: unknown[]) => ({
    ir_update_storyboard: () => ({ applied: true, new_hash: "x", repairs: [], warnings, errors: [], ir: snapshotOf([motion({})]) }),
  });

  it("the auto option names the effective motion only when it is compiled; focus kinds need a target", () => {
    const { store } = storeWith(snapshotOf([motion({ effective: "zoom_and_highlight", can_focus: false })]));
    mountCard(store, 1);
    const select = screen.getByLabelText("Camera motion") as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent, o.disabled])).toEqual([
      ["auto", "Auto (Zoom & highlight)", false],
      ["zoom_and_highlight", "Zoom & highlight", true],
      ["pan_and_zoom", "Pan & zoom", true],
      ["camera_overview", "Overview", false],
    ]);
    expect(screen.getByText("This slide has no [focus] target, so zoom / pan has no effect")).toBeTruthy();
  });

  it("the highlight select: shown, enabled and valued by the rules, without underline_red", () => {
    const cases = [
      { m: { effective: null }, shown: false },
      { m: { effective: "camera_overview", source: "x", override: { kind: "camera_overview", highlight: null } }, shown: false },
      { m: { effective: "callout_arrow" }, shown: false },
      { m: { effective: "zoom_and_highlight", highlight: "glow_amber", can_focus: true }, shown: true, enabled: true, value: "glow_amber" },
      { m: { effective: "pan_and_zoom", highlight: "glow_amber", source: "user", can_focus: true, override: { kind: "pan_and_zoom", highlight: "shadow_focus" } }, shown: true, enabled: true, value: "shadow_focus" },
      { m: { effective: "step_reveal" }, shown: true, enabled: false, value: "pulse_border_teal" },
    ];
    for (const c of cases) {
      const { store } = storeWith(snapshotOf([motion(c.m)]));
      const { unmount } = mountCard(store, 1);
      const select = screen.queryByLabelText("Highlight") as HTMLSelectElement | null;
      expect(select !== null, JSON.stringify(c.m)).toBe(c.shown);
      if (select) {
        expect(select.disabled).toBe(!c.enabled);
        expect(select.value).toBe(c.value);
        expect([...select.options].map((o) => o.value)).toEqual(["pulse_border_teal", "glow_amber", "shadow_focus"]);
      }
      unmount();
    }
  });

  it("choices send the kind with the override's highlight, null for overview; a highlight change keeps the kind", async () => {
    const m = { effective: "zoom_and_highlight", source: "user", can_focus: true, override: { kind: "zoom_and_highlight", highlight: "glow_amber" } };
    const { store, transport } = storeWith(snapshotOf([motion(m)]), storyboard([]));
    mountCard(store, 1);
    const patches = () => transport.calls.filter((c) => c.cmd === "ir_update_storyboard").map((c) => c.args.patch);
    fireEvent.change(screen.getByLabelText("Camera motion"), { target: { value: "pan_and_zoom" } });
    await flush();
    expect(patches()).toEqual([{ op: "set_motion", slide: 1, motion: { kind: "pan_and_zoom", highlight: "glow_amber" } }]);
    store.set({ snapshot: snapshotOf([motion(m)]) });
    await flush();
    fireEvent.change(screen.getByLabelText("Camera motion"), { target: { value: "camera_overview" } });
    await flush();
    store.set({ snapshot: snapshotOf([motion(m)]) });
    await flush();
    fireEvent.change(screen.getByLabelText("Highlight"), { target: { value: "shadow_focus" } });
    await flush();
    store.set({ snapshot: snapshotOf([motion(m)]) });
    await flush();
    fireEvent.change(screen.getByLabelText("Camera motion"), { target: { value: "auto" } });
    await flush();
    expect(patches().slice(1)).toEqual([
      { op: "set_motion", slide: 1, motion: { kind: "camera_overview", highlight: null } },
      { op: "set_motion", slide: 1, motion: { kind: "zoom_and_highlight", highlight: "shadow_focus" } },
      { op: "set_motion", slide: 1, motion: null },
    ]);
  });

  it("setMotion makes a motion report only from warnings of its slide", async () => {
    const notice = (slide: number) => ({ slide, message_key: "notice.motion_no_target", detail: "" });
    const other = storeWith(snapshotOf([motion({})]), storyboard([notice(2)]));
    await other.store.setMotion(1, { kind: "pan_and_zoom", highlight: null });
    expect(other.store.get().report).toBeNull();
    const mine = storeWith(snapshotOf([motion({})]), storyboard([notice(2), notice(1)]));
    await mine.store.setMotion(1, { kind: "pan_and_zoom", highlight: null });
    expect(mine.store.get().report).toEqual({ kind: "motion", applied: true, repairs: [], changed_slides: [], notices: [notice(1)], problems: [] });
  });
});
