// A labelled path input with Browse and drops from the shell's file-drop event.
import { FILE_DROP_EVENT, isDesktopShell } from "@shell/tavrel-shell.js";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { useStore, useT } from "../hooks";

export interface FileDrop {
  paths: string[];
  position: { x: number; y: number };
}

// Whether a drop at a physical-pixel position lands in the rectangle (page pixels).
export function dropHits(rect: Pick<DOMRect, "left" | "top" | "right" | "bottom">, x: number, y: number, ratio: number): boolean {
  const inside = (px: number, py: number) => px >= rect.left && px <= rect.right && py >= rect.top && py <= rect.bottom;
  return inside(x, y) || (ratio > 0 && inside(x / ratio, y / ratio));
}

export interface PathFieldProps {
  label: string;
  value: string;
  placeholder: string;
  kind: "pptx" | "directory" | "project";
  disabled?: boolean;
  onChange(value: string): void;
  // Enter in the field, as the form's button does.
  onEnter?(): void;
}

export function PathField({ label, value, placeholder, kind, disabled, onChange, onEnter }: PathFieldProps) {
  const t = useT();
  const store = useStore();
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  const [picking, setPicking] = useState(false);
  const shell = isDesktopShell();
  const current = useRef({ onChange });
  current.current.onChange = onChange;

  useEffect(() => {
    if (!shell) return;
    let stop: (() => void) | null = null;
    let ended = false;
    store
      .listen<FileDrop>(FILE_DROP_EVENT, (drop) => {
        const path = drop?.paths?.[0];
        const rect = box.current?.getBoundingClientRect();
        if (!path || !rect || !drop.position) return;
        if (!dropHits(rect, drop.position.x, drop.position.y, window.devicePixelRatio || 1)) return;
        store.api.ui_grant_access({ path }).catch(() => {});
        current.current.onChange(path);
      })
      .then(
        (s) => (ended ? s() : (stop = s)),
        () => console.warn("native drag/drop unavailable"),
      );
    return () => {
      ended = true;
      stop?.();
    };
  }, [shell]);

  const browse = async () => {
    setPicking(true);
    try {
      const args: Record<string, unknown> = { kind, title: label };
      if (value) args.start = value;
      const chosen = await store.api.ui_pick_path(args);
      if (typeof chosen === "string" && chosen) onChange(chosen);
    } catch {
      /* the value stays */
    } finally {
      setPicking(false);
    }
  };

  return (
    <div class="path-field" ref={box} onDragOver={(e) => e.preventDefault()}>
      <label for={id}>{label}</label>
      <div class="path-row">
        <input
          id={id}
          type="text"
          spellcheck={false}
          value={value}
          placeholder={placeholder}
          disabled={disabled}
          onInput={(e) => onChange((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.isComposing && onEnter) {
              e.preventDefault();
              onEnter();
            }
          }}
        />
        {shell && (
          <button type="button" disabled={picking || disabled} onClick={browse}>
            {t("action.browse")}
          </button>
        )}
      </div>
    </div>
  );
}
