// Highlighting of the narration script: a line tokenizer with one flag (inside front matter
// or not) and the highlight style shared with the storyboard editor.
import { HighlightStyle, StreamLanguage, type StreamParser } from "@codemirror/language";
import { tags } from "@lezer/highlight";

export interface ScriptState {
  front: boolean;
}

const DIRECTIVE = /^\[\/?[a-z_]+(?::[^\]\n]*)?\]/;

export const scriptTokenizer: StreamParser<ScriptState> = {
  name: "story",
  startState: () => ({ front: false }),
  copyState: (s) => ({ front: s.front }),
  token(stream, state) {
    if (stream.sol() && stream.match(/^---\s*$/)) {
      state.front = !state.front;
      return "meta";
    }
    if (state.front) {
      if (stream.sol() && stream.match(/^[A-Za-z_]+(?=\s*:)/)) return "propertyName";
      if (stream.match(/^\s*:\s*/)) return null;
      if (stream.match(/^"(?:[^"\\]|\\.)*"?/)) return "string";
      if (stream.match(/^\d+/)) return "number";
      stream.skipToEnd();
      return "string";
    }
    if (stream.sol() && stream.match("\\---")) return "escape";
    if (stream.match(/^\\[[\]\\*]/)) return "escape";
    if (stream.match(DIRECTIVE)) return "keyword";
    if (stream.match(/^\*\*[^\n]+?\*\*/)) return "strong";
    if (stream.match(/^\*[^*\n]+\*/)) return "emphasis";
    stream.next();
    stream.eatWhile(/[^[\\*]/);
    return null;
  },
  tokenTable: {
    meta: tags.meta,
    propertyName: tags.propertyName,
    string: tags.string,
    number: tags.number,
    keyword: tags.keyword,
    strong: tags.strong,
    emphasis: tags.emphasis,
    escape: tags.escape,
  },
};

export const scriptLanguage = StreamLanguage.define(scriptTokenizer);

export const highlightStyle = HighlightStyle.define([
  { tag: tags.meta, color: "#7f8bb0" },
  { tag: [tags.propertyName, tags.definition(tags.propertyName)], color: "#8fc1ff" },
  { tag: tags.string, color: "#a8d8a0" },
  { tag: tags.number, color: "#f0b877" },
  { tag: [tags.keyword, tags.bool, tags.null], color: "#d69dff" },
  { tag: tags.strong, fontWeight: "bold" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.escape, color: "#ff9e7a" },
  { tag: [tags.comment, tags.lineComment], color: "#6f7a99", fontStyle: "italic" },
  { tag: [tags.punctuation, tags.separator], color: "#9aa5c4" },
]);
