// One code editor pane: a CodeMirror view holding the shown text, reporting user changes
// and showing the markers; its handle reveals a line.
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { yaml } from "@codemirror/lang-yaml";
import { syntaxHighlighting } from "@codemirror/language";
import { lintGutter, setDiagnostics } from "@codemirror/lint";
import { Annotation, EditorSelection, EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { clampLine, toDiagnostics, type Marker } from "./markers";
import { highlightStyle, scriptLanguage } from "./tokenizer";

export interface EditorHandle {
  reveal(line: number): void;
}

// Marks a replacement made from the store's text, which is not reported back as a change.
const fromStore = Annotation.define<boolean>();

const FONT = "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace";

const theme = EditorView.theme(
  {
    "&": { fontSize: "13px", height: "100%", backgroundColor: "var(--panel-2)", color: "var(--text)" },
    ".cm-scroller": { fontFamily: FONT, lineHeight: "1.55" },
    ".cm-content": { caretColor: "var(--text)" },
    ".cm-gutters": { backgroundColor: "var(--panel)", color: "var(--muted)", borderRight: "1px solid var(--line)" },
    "&.cm-focused": { outline: "2px solid var(--accent)" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "#34497a" },
  },
  { dark: true },
);

// The nonce of the first style element that has one (the property: browsers hide the attribute).
export function pageNonce(doc: Document = document): string {
  for (const el of Array.from(doc.querySelectorAll("style"))) {
    if (el.nonce) return el.nonce;
  }
  return "";
}

export interface CodeEditorProps {
  label: string;
  kind: "script" | "yaml";
  text: string;
  markers: readonly Marker[];
  onChange(text: string): void;
  handle(h: EditorHandle | null): void;
}

export function CodeEditor({ label, kind, text, markers, onChange, handle }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const changed = useRef(onChange);
  changed.current = onChange;

  useEffect(() => {
    const extensions: Extension[] = [
      EditorView.cspNonce.of(pageNonce()),
      lineNumbers(),
      lintGutter(),
      history(),
      keymap.of([...defaultKeymap, ...historyKeymap]),
      syntaxHighlighting(highlightStyle),
      theme,
      // In the Tab order as written, so that checkers see the scroller's content as reachable.
      EditorView.contentAttributes.of({ "aria-label": label, tabindex: "0" }),
      kind === "script" ? [EditorView.lineWrapping, scriptLanguage] : yaml(),
      EditorView.updateListener.of((u) => {
        if (u.docChanged && !u.transactions.some((tr) => tr.annotation(fromStore))) changed.current(u.state.doc.toString());
      }),
    ];
    const v = new EditorView({ parent: host.current!, state: EditorState.create({ doc: text, extensions }) });
    view.current = v;
    handle({
      reveal(line) {
        const at = v.state.doc.line(clampLine(line, v.state.doc.lines));
        v.dispatch({
          selection: EditorSelection.single(at.from, at.to),
          effects: EditorView.scrollIntoView(at.from, { y: "center" }),
        });
        v.focus();
      },
    });
    return () => {
      handle(null);
      v.destroy();
      view.current = null;
    };
  }, []);

  // In the same turn as the render, so that no keystroke lands between the store's text and this check.
  useLayoutEffect(() => {
    const v = view.current;
    if (!v || v.state.doc.toString() === text) return;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text }, annotations: fromStore.of(true) });
  }, [text]);

  useEffect(() => {
    const v = view.current;
    if (v) v.dispatch(setDiagnostics(v.state, toDiagnostics(v.state.doc, markers)));
  }, [text, markers]);

  return <div class="code-editor" ref={host} />;
}
