import { fireEvent, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { applyEntry, findContext, menuEntries, rankEntries } from "../../src/editor/directives";
import type { ElementView } from "../../src/types";
import { mountCard, slideView, snapshotOf, storeWith } from "./slides";

const chart: ElementView = { id: "chart_1", kind: "chart", text: "Annual sales", aliases: ["revenue_chart"] };
const entries = menuEntries([{ name: "revenue_chart", element: chart }], "en");
const labels = (list: { label: string }[]) => list.map((e) => e.label);
const at = (text: string) => findContext(text, text.length, text.length);

describe("completion context", () => {
  it.each([
    ["[", { start: 0, query: "" }],
    ["Hello\n[pa", { start: 6, query: "pa" }],
    ["【fo", { start: 0, query: "fo" }],
    ["x ［sp", { start: 2, query: "sp" }],
    ["\\[pa", null],
    ["[pause: 1s] and", null],
    ["[a\nb", null],
    [`[${"x".repeat(40)}`, { start: 0, query: "x".repeat(40) }],
    [`[${"x".repeat(41)}`, null],
    ["", null],
  ])("%j → %j", (text, want) => expect(at(text)).toEqual(want));

  it("needs a collapsed selection", () => expect(findContext("[pa", 1, 3)).toBeNull());
});

describe("entries and ranking", () => {
  it("an empty query lists every entry in order; the slide's own language is left out", () => {
    expect(labels(rankEntries(entries, ""))).toEqual([
      "focus: revenue_chart", "pause: 0.4s", "emph … /emph", "speed: 0.9", "say: …", "break", "lang: zh", "lang: ja",
    ]);
    expect(labels(menuEntries([], undefined)).filter((l) => l.startsWith("lang"))).toEqual(["lang: ja", "lang: en"]);
  });

  it("[pa ranks pause first; [a lists prefixes, then label or element text holding it", () => {
    expect(labels(rankEntries(entries, "pa"))[0]).toBe("pause: 0.4s");
    expect(labels(rankEntries(entries, "a"))).toEqual(["focus: revenue_chart", "pause: 0.4s", "say: …", "break", "lang: zh", "lang: ja"]);
    expect(labels(rankEntries(entries, "SALES"))).toEqual(["focus: revenue_chart"]);
    expect(labels(rankEntries(entries, "lang:z h"))).toEqual(["lang: zh"]);
  });
});

describe("applying an entry", () => {
  const pause = entries.find((e) => e.kind === "pause")!;
  const focus = entries.find((e) => e.kind === "focus")!;

  it("completing inside an existing directive replaces it through its ]", () => {
    const text = "Wait [pau] here";
    const done = applyEntry(text, { start: 5, query: "pau" }, 9, pause);
    expect(done.text).toBe("Wait [pause: 0.4s] here");
    expect(done.text.slice(...done.selection)).toBe("0.4");
  });

  it("a focus entry before a blank leaves one blank; at the end it keeps its own", () => {
    expect(applyEntry("See [rev the chart", { start: 4, query: "rev" }, 8, focus).text).toBe("See [focus: revenue_chart] the chart");
    const end = applyEntry("See [rev", { start: 4, query: "rev" }, 8, focus);
    expect(end.text).toBe("See [focus: revenue_chart] ");
    expect(end.selection).toEqual([end.text.length, end.text.length]);
  });

  it("a ] after a new opening bracket is not taken", () => {
    expect(applyEntry("[pa [x]", { start: 0, query: "pa" }, 3, pause).text).toBe("[pause: 0.4s] [x]");
  });
});

describe("menu in the field", () => {
  function mount() {
    const { store } = storeWith(snapshotOf([slideView(1, { body: "", elements: [chart] })]));
    mountCard(store, 1);
    const field = screen.getByRole("textbox", { name: "Narration" }) as HTMLTextAreaElement;
    const type = (value: string) => {
      field.value = value;
      field.setSelectionRange(value.length, value.length);
      fireEvent.input(field);
      fireEvent.keyUp(field, { key: value.slice(-1) });
    };
    return { store, field, type, menu: () => screen.getByRole("listbox", { hidden: true }) };
  }

  const expanded = () => screen.getByRole("combobox", { name: "Narration" }).getAttribute("aria-expanded");

  it("follows the combobox pattern and moves with the keys, wrapping", () => {
    const { field, type, menu } = mount();
    // The combobox holds the field and owns the menu; the field is its textbox.
    const box = screen.getByRole("combobox", { name: "Narration" });
    expect(box.contains(field)).toBe(true);
    expect(box.getAttribute("aria-controls")).toBe(menu().id);
    expect(field.hasAttribute("aria-expanded")).toBe(false);
    type("[");
    expect(expanded()).toBe("true");
    expect(field.getAttribute("aria-autocomplete")).toBe("list");
    expect(field.getAttribute("aria-controls")).toBe(menu().id);
    const active = () => document.getElementById(field.getAttribute("aria-activedescendant")!)!.textContent;
    expect(active()).toMatch(/^\[focus: revenue_chart\]/);
    fireEvent.keyDown(field, { key: "ArrowUp" });
    expect(active()).toMatch(/^\[lang: ja\]/);
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(active()).toMatch(/^\[pause: 0.4s\]/);
  });

  it("a composing key is never a menu key; Escape closes until the caret leaves the context", () => {
    const { field, type } = mount();
    type("[p");
    expect(fireEvent.keyDown(field, { key: "Enter", keyCode: 229 })).toBe(true);
    expect(fireEvent.keyDown(field, { key: "Escape" })).toBe(false);
    fireEvent.keyUp(field, { key: "Escape" });
    expect(expanded()).toBe("false");
    type("[pa");
    expect(expanded()).toBe("false");
    type("[pa] x");
    type("[pa] x [");
    expect(expanded()).toBe("true");
  });

  it("Enter applies the active entry into the draft", () => {
    const { field, type, store } = mount();
    type("Wait [pa");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(store.get().drafts.get(1)).toBe("Wait [pause: 0.4s]");
    expect(expanded()).toBe("false");
  });
});
