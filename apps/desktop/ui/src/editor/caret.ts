// Where the directive menu goes: under the caret, measured with a hidden copy of the field.
const COPIED = [
  "boxSizing", "width", "fontFamily", "fontSize", "fontWeight", "lineHeight", "letterSpacing",
  "paddingTop", "paddingRight", "paddingBottom", "paddingLeft",
  "borderTopWidth", "borderRightWidth", "borderBottomWidth", "borderLeftWidth", "tabSize", "textIndent",
] as const;

export const MENU_MAX_WIDTH = 420;

export function menuWidth(field: HTMLElement): number {
  return Math.min(MENU_MAX_WIDTH, field.offsetWidth);
}

// Left and top of the menu inside the field's box, in pixels.
export function menuPosition(field: HTMLTextAreaElement, caret: number): { left: number; top: number } {
  const style = getComputedStyle(field);
  const mirror = document.createElement("div");
  const ms = mirror.style as unknown as Record<string, string>;
  const fs = style as unknown as Record<string, string>;
  for (const p of COPIED) ms[p] = fs[p];
  mirror.style.position = "absolute";
  mirror.style.visibility = "hidden";
  mirror.style.top = "0";
  mirror.style.left = "-10000px";
  mirror.style.borderStyle = "solid";
  mirror.style.whiteSpace = "pre-wrap";
  mirror.style.overflowWrap = "break-word";
  mirror.style.overflow = "hidden";
  mirror.textContent = field.value.slice(0, caret);
  const marker = document.createElement("span");
  marker.textContent = "\u200b";
  mirror.appendChild(marker);
  document.body.appendChild(mirror);
  try {
    const fontSize = parseFloat(style.fontSize) || 14;
    const parsed = parseFloat(style.lineHeight);
    const lineHeight = Number.isFinite(parsed) ? parsed : 1.4 * fontSize;
    const maxLeft = Math.max(0, field.offsetWidth - menuWidth(field));
    const left = Math.min(Math.max(marker.offsetLeft - field.scrollLeft, 0), maxLeft);
    const top = marker.offsetTop + lineHeight - field.scrollTop + 4;
    return { left, top };
  } finally {
    mirror.remove();
  }
}
