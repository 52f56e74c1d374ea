// The narration field of a card with its directive menu (a combobox over a listbox).
import type { Ref } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useT } from "../hooks";
import type { FocusTarget, HoverRecord } from "../cards/hover";
import type { ElementView } from "../types";
import { menuPosition, menuWidth } from "./caret";
import { applyEntry, findContext, menuEntries, rankEntries, type CompletionContext, type Entry } from "./directives";

export interface EditorProps {
  slide: number;
  text: string;
  field: Ref<HTMLTextAreaElement>;
  id: string;
  // The id of the field's label, which names the combobox too.
  labelId: string;
  readOnly: boolean;
  targets: readonly FocusTarget[];
  slideLang: string | undefined;
  onChange(text: string): void;
  onLeave(): void;
  onComposing(composing: boolean): void;
  onHover(record: HoverRecord | null): void;
  describe(name: string, element: ElementView): HoverRecord;
}

const MENU_KEYS = new Set(["ArrowDown", "ArrowUp", "Enter", "Tab", "Escape"]);

export function NarrationEditor(props: EditorProps) {
  const t = useT();
  const { field } = props;
  const own = useRef<HTMLTextAreaElement | null>(null);
  const [context, setContext] = useState<CompletionContext | null>(null);
  const caretAt = useRef(0);
  const [active, setActive] = useState(0);
  const [position, setPosition] = useState<{ left: number; top: number; width: number }>({ left: 0, top: 0, width: 0 });
  const closedAt = useRef<number | null>(null);
  const composing = useRef(false);
  const listRef = useRef<HTMLUListElement | null>(null);

  const entries = useMemo(() => menuEntries(props.targets, props.slideLang), [props.targets, props.slideLang]);
  const shown = context ? rankEntries(entries, context.query) : [];
  const open = shown.length > 0;
  const activeEntry = open ? shown[Math.min(active, shown.length - 1)] : null;
  const listId = `${props.id}-menu`;
  const optionId = (i: number) => `${props.id}-opt-${i}`;

  const setRef = (el: HTMLTextAreaElement | null) => {
    own.current = el;
    if (typeof field === "function") field(el);
    else if (field) (field as { current: HTMLTextAreaElement | null }).current = el;
  };

  // The context as last found, read by handlers that run before the next render.
  const current = useRef<CompletionContext | null>(null);
  const show = (next: CompletionContext | null) => {
    current.current = next;
    setContext(next);
  };
  const close = () => show(null);

  const lookup = () => {
    const el = own.current;
    if (!el) return;
    const found = findContext(el.value, el.selectionStart, el.selectionEnd);
    if (!found) {
      closedAt.current = null;
      close();
      return;
    }
    if (closedAt.current === found.start) {
      close();
      return;
    }
    const held = current.current;
    if (!held || held.start !== found.start || held.query !== found.query) setActive(0);
    show(found);
    caretAt.current = el.selectionStart;
    const at = menuPosition(el, el.selectionStart);
    setPosition({ ...at, width: menuWidth(el) });
  };

  const apply = (entry: Entry) => {
    const el = own.current;
    const held = current.current;
    if (!el || !held) return;
    const done = applyEntry(el.value, held, caretAt.current, entry);
    closedAt.current = held.start;
    close();
    props.onChange(done.text);
    requestAnimationFrame(() => {
      const now = own.current;
      if (!now) return;
      now.focus();
      now.setSelectionRange(done.selection[0], done.selection[1]);
    });
  };

  // The active focus entry shows its element on the slide image.
  const hoverKey = activeEntry?.kind === "focus" ? activeEntry.key : null;
  const hovering = useRef<string | null>(null);
  useEffect(() => {
    if (activeEntry && hoverKey && activeEntry.name && activeEntry.element) {
      props.onHover(props.describe(activeEntry.name, activeEntry.element));
    } else if (hovering.current) {
      props.onHover(null);
    }
    hovering.current = hoverKey;
  }, [hoverKey]);

  useEffect(() => {
    if (!open) return;
    const el = document.getElementById(optionId(Math.min(active, shown.length - 1)));
    el?.scrollIntoView?.({ block: "nearest" });
  }, [active, open]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (!open || e.isComposing || e.keyCode === 229 || composing.current) return;
    if (!MENU_KEYS.has(e.key)) return;
    e.preventDefault();
    if (e.key === "ArrowDown") setActive((a) => (Math.min(a, shown.length - 1) + 1) % shown.length);
    else if (e.key === "ArrowUp") setActive((a) => (Math.min(a, shown.length - 1) - 1 + shown.length) % shown.length);
    else if (e.key === "Enter" || e.key === "Tab") {
      if (activeEntry) apply(activeEntry);
    } else {
      e.stopPropagation();
      if (current.current) closedAt.current = current.current.start;
      close();
    }
  };

  return (
    // The combobox owns the menu and says whether it is open; the field inside is its textbox
    // (a textarea cannot take the combobox role itself).
    <div class="editor" role="combobox" aria-expanded={open} aria-haspopup="listbox" aria-controls={listId}
         aria-labelledby={props.labelId}>
      <textarea
        ref={setRef}
        id={props.id}
        rows={7}
        spellcheck={false}
        readOnly={props.readOnly}
        value={props.text}
        aria-multiline="true"
        aria-autocomplete="list"
        aria-controls={listId}
        aria-activedescendant={open ? optionId(Math.min(active, shown.length - 1)) : undefined}
        onInput={(e) => {
          const el = e.currentTarget as HTMLTextAreaElement;
          props.onChange(el.value);
          if (!composing.current) lookup();
        }}
        onCompositionStart={() => {
          composing.current = true;
          props.onComposing(true);
          close();
          props.onHover(null);
        }}
        onCompositionEnd={(e) => {
          composing.current = false;
          props.onComposing(false);
          props.onChange((e.currentTarget as HTMLTextAreaElement).value);
          lookup();
        }}
        onKeyDown={onKeyDown}
        onKeyUp={(e) => {
          if (composing.current) return;
          if (open && MENU_KEYS.has(e.key)) return;
          lookup();
        }}
        onClick={lookup}
        onBlur={() => {
          close();
          props.onHover(null);
          props.onLeave();
        }}
      />
      <ul
        ref={listRef}
        id={listId}
        role="listbox"
        aria-label={t("directive.menu")}
        class="directive-menu"
        hidden={!open}
        style={open ? { left: `${position.left}px`, top: `${position.top}px`, width: `${position.width}px` } : undefined}
      >
        {shown.map((entry, i) => (
          <li
            key={entry.key}
            id={optionId(i)}
            role="option"
            aria-selected={entry === activeEntry}
            class={entry === activeEntry ? "active" : undefined}
            onMouseDown={(e) => e.preventDefault()}
            onMouseEnter={() => setActive(i)}
            onClick={() => apply(entry)}
          >
            <code>[{entry.label}]</code>
            <small>
              {entry.kind === "focus" && entry.name && entry.element
                ? props.describe(entry.name, entry.element).label
                : t.dyn(`directive.${entry.kind}`)}
            </small>
          </li>
        ))}
      </ul>
    </div>
  );
}
