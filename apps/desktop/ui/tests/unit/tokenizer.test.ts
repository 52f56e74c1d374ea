import { StringStream } from "@codemirror/language";
import { describe, expect, it } from "vitest";
import { scriptTokenizer, type ScriptState } from "../../src/source/tokenizer";

// Runs the tokenizer over the lines and answers [text, kind] pairs per line, unstyled text as "".
function tokens(lines: string[]): [string, string][][] {
  const state: ScriptState = scriptTokenizer.startState!(2);
  return lines.map((line) => {
    const out: [string, string][] = [];
    const stream = new StringStream(line, 4, 2);
    while (!stream.eol()) {
      const kind = scriptTokenizer.token(stream, state) ?? "";
      const text = stream.current();
      const last = out[out.length - 1];
      if (last && last[1] === "" && kind === "") last[0] += text;
      else out.push([text, kind]);
      stream.start = stream.pos;
    }
    return out;
  });
}

describe("script tokenizer", () => {
  it("toggles front matter at fence lines and styles keys, strings and numbers inside", () => {
    expect(tokens(["---", "slide: 12", 'title: "A \\"q\\" b"', "voice_style: calm and slow", "---", "slide: 3"])).toEqual([
      [["---", "meta"]],
      [["slide", "propertyName"], [": ", ""], ["12", "number"]],
      [["title", "propertyName"], [": ", ""], ['"A \\"q\\" b"', "string"]],
      [["voice_style", "propertyName"], [": ", ""], ["calm and slow", "string"]],
      [["---", "meta"]],
      [["slide: 3", ""]],
    ]);
  });

  const body: { line: string; want: [string, string][] }[] = [
    { line: "Revenue [focus: chart_1] grew.", want: [["Revenue ", ""], ["[focus: chart_1]", "keyword"], [" grew.", ""]] },
    { line: "[emph]big[/emph]", want: [["[emph]", "keyword"], ["big", ""], ["[/emph]", "keyword"]] },
    { line: "[Not a directive]", want: [["[Not a directive]", ""]] },
    { line: "a **bold** and *it* b", want: [["a ", ""], ["**bold**", "strong"], [" and ", ""], ["*it*", "emphasis"], [" b", ""]] },
    { line: "\\[x\\] \\\\ \\*", want: [["\\[", "escape"], ["x", ""], ["\\]", "escape"], [" ", ""], ["\\\\", "escape"], [" ", ""], ["\\*", "escape"]] },
    { line: "\\---", want: [["\\---", "escape"]] },
    { line: "x \\---", want: [["x \\---", ""]] },
    { line: "--- ", want: [["--- ", "meta"]] },
  ];
  for (const c of body) {
    it(`outside front matter: ${c.line}`, () => {
      const [got] = tokens([c.line]);
      expect(got).toEqual(c.want);
    });
  }
});
