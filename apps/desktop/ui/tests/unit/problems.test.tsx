import { Text } from "@codemirror/state";
import { fireEvent, render } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { ProblemList, type ProblemLike } from "../../src/frame/ProblemList";
import { StoreContext } from "../../src/hooks";
import { editorMarkers, shownProblems, toDiagnostics } from "../../src/source/markers";
import { createStore } from "../../src/store";
import type { Problem } from "../../src/types";
import { snapshot } from "./ir-fixture";
import { scriptedTransport } from "./support";

function renderList(problems: ProblemLike[], onJump?: (p: ProblemLike) => void) {
  const store = createStore({ ...scriptedTransport(), storage: null, languages: ["en-US"] });
  return render(
    <StoreContext.Provider value={store}>
      <ProblemList problems={problems} onJump={onJump} />
    </StoreContext.Provider>,
  );
}

describe("problem list entries", () => {
  const cases: { p: ProblemLike; head: string; label: string | null; text: string }[] = [
    {
      p: { source: "story", code: "STORY003", severity: "error", line: 4, slide: 2, message: "unknown [zoom]" },
      head: "Error story.md · Line 4 · Slide 2", label: "Unknown or invalid directive：",
      text: "Unknown or invalid directive：unknown [zoom]",
    },
    {
      p: { source: "storyboard", code: "E401", severity: "warning", line: 7, message: "bad" },
      head: "Warning storyboard.yaml · Line 7", label: "storyboard.yaml is invalid：", text: "storyboard.yaml is invalid：bad",
    },
    {
      p: { source: "story", code: "STORY009", severity: "error", line: 1, message: "no label" },
      head: "Error story.md · Line 1", label: null, text: "no label",
    },
  ];
  for (const c of cases) {
    it(`${c.p.code} reads its head, label and message; the code waits behind Details`, () => {
      const { container } = renderList([c.p]);
      const head = container.querySelector("button.problem-head")!;
      expect(head.textContent!.replace(/\s+/g, " ").trim()).toBe(c.head);
      expect(container.querySelector("li > details.tech-details pre")?.textContent).toBe(c.p.code);
      expect(container.querySelector("strong")?.textContent ?? null).toBe(c.label);
      expect(head.nextElementSibling?.textContent).toBe(c.text);
    });
  }

  it("heads are links that jump when the list has a jump action, else disabled", () => {
    const onJump = vi.fn();
    const { container, unmount } = renderList([cases[0].p], onJump);
    fireEvent.click(container.querySelector("button.problem-head")!);
    expect(onJump).toHaveBeenCalledWith(cases[0].p);
    unmount();
    expect(renderList([cases[0].p]).container.querySelector("button.problem-head")!.hasAttribute("disabled")).toBe(true);
  });
});

describe("markers", () => {
  const p = (source: string, line: number, severity = "error", code = "C"): Problem =>
    ({ source, code, severity, line, message: "m" });

  it("marks the nearest line for a line below 1 or beyond the end, over the whole line", () => {
    const doc = Text.of(["first", "second line", "last"]);
    const got = toDiagnostics(doc, editorMarkers([p("story", 0), p("story", 2, "warning"), p("story", 99)], [], "story"));
    expect(got).toEqual([
      { from: 0, to: 5, severity: "error", message: "C: m" },
      { from: 6, to: 17, severity: "warning", message: "C: m" },
      { from: 18, to: 22, severity: "error", message: "C: m" },
    ]);
  });

  it("puts each problem on its own file's editor and repairs with a line as info on the storyboard", () => {
    const problems = [p("story", 1), p("storyboard", 3, "warning", "E401")];
    const repairs = [
      { slide: 1, path: "slides[0].motion", line: 2, message: "dropped" },
      { slide: null, path: "", line: 5, message: "added" },
      { slide: 2, path: "x", line: null, message: "no line" },
    ];
    expect(editorMarkers(problems, repairs, "story")).toEqual([{ line: 1, severity: "error", message: "C: m" }]);
    expect(editorMarkers(problems, repairs, "storyboard")).toEqual([
      { line: 3, severity: "warning", message: "E401: m" },
      { line: 2, severity: "info", message: "slides[0].motion dropped" },
      { line: 5, severity: "info", message: " added" },
    ]);
  });

  it("shows the findings while a draft exists or while there are any, else the snapshot's diagnostics", () => {
    const own = [p("story", 3)];
    const found = [p("story", 4)];
    const snap = snapshot({ diagnostics: own });
    const cases = [
      { mdDraft: null, yamlDraft: null, sourceProblems: [], want: own },
      { mdDraft: "x", yamlDraft: null, sourceProblems: [], want: [] },
      { mdDraft: null, yamlDraft: "y", sourceProblems: found, want: found },
      { mdDraft: null, yamlDraft: null, sourceProblems: found, want: found },
    ];
    for (const c of cases) expect(shownProblems({ ...c, snapshot: snap })).toEqual(c.want);
  });
});
