import { describe, expect, it } from "vitest";
import { parseScript, structuralChange } from "../../src/store/structure";
import { SCRIPT, section } from "./ir-fixture";

const replaceBody = (text: string, slide: number, body: string) => text.replace(`Body of slide ${slide}.`, body);

describe("structural change", () => {
  const cases: { name: string; draft: string; want: "structural" | { slide: number; body: string }[] }[] = [
    { name: "unchanged", draft: SCRIPT, want: [] },
    { name: "title only", draft: SCRIPT.replace('title: "Title 3"', 'title: "New"'), want: "structural" },
    {
      name: "bodies of slides 2 and 5",
      draft: replaceBody(replaceBody(SCRIPT, 5, "Five changed."), 2, "Two changed."),
      want: [{ slide: 2, body: "Two changed." }, { slide: 5, body: "Five changed." }],
    },
    { name: "last section without its closing fence", draft: SCRIPT + "\n---\nslide: 6\n", want: "structural" },
    { name: "section without a slide line", draft: SCRIPT.replace("slide: 4\n", ""), want: "structural" },
    { name: "changed preamble", draft: "# Notes\n" + SCRIPT, want: "structural" },
    { name: "one section more", draft: SCRIPT + "\n" + section(6, "Six", "Body six."), want: "structural" },
    { name: "one section less", draft: SCRIPT.slice(0, SCRIPT.lastIndexOf("---\nslide: 5")), want: "structural" },
    { name: "slide number changed", draft: SCRIPT.replace("slide: 5", "slide: 6"), want: "structural" },
    { name: "CR LF line ends", draft: SCRIPT.replace(/\n/g, "\r\n"), want: [] },
    { name: "quoted slide number", draft: SCRIPT.replace("slide: 2", 'slide: "2"'), want: "structural" },
    { name: "trailing white space of a body", draft: replaceBody(SCRIPT, 3, "Body of slide 3.   \n\n  "), want: [] },
    { name: "white space inside a body", draft: replaceBody(SCRIPT, 3, "Body  of slide 3."), want: [{ slide: 3, body: "Body  of slide 3." }] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = structuralChange(SCRIPT, c.draft);
      if (c.want === "structural") expect(got).toEqual({ structural: true });
      else expect(got).toEqual({ structural: false, changed: c.want });
    });
  }
});

describe("script parse", () => {
  it("splits preamble and sections with slide, front, body, raw and line", () => {
    const text = "intro\r\n---\r\nslide: '7'\r\ntitle: A\r\n---\r\nHello\r\nworld  \r\n\r\n---\nslide: x\n---\nTail";
    const parsed = parseScript(text);
    expect(parsed.preamble).toBe("intro");
    expect(parsed.unclosed).toBe(false);
    expect(parsed.sections).toEqual([
      { slide: 7, front: "slide: '7'\ntitle: A", body: "Hello\nworld", raw: "---\nslide: '7'\ntitle: A\n---\nHello\nworld  \n", line: 2 },
      { slide: null, front: "slide: x", body: "Tail", raw: "---\nslide: x\n---\nTail", line: 9 },
    ]);
  });

  it("takes all lines as preamble without fences and marks an odd fence count unclosed", () => {
    expect(parseScript("a\nb")).toEqual({ preamble: "a\nb", sections: [], unclosed: false });
    const odd = parseScript("---\nslide: 1\n---\nBody\n---\nslide: 2");
    expect(odd.unclosed).toBe(true);
    expect(odd.sections.map((s) => [s.slide, s.body])).toEqual([[1, "Body"]]);
  });

  it("reads the first matching slide line and only exact fences", () => {
    const parsed = parseScript("--- \n---\nslide:3 \nslide: 4\n---\nx");
    expect(parsed.preamble).toBe("--- ");
    expect(parsed.sections[0].slide).toBe(3);
  });
});
