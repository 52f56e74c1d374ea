// Slide titles as shown: directives removed, blanks collapsed only when something was removed.
const DIRECTIVE = /\[(?:focus|transition|reveal|hide|pause|speed|say|lang)\s*:[^\]\n]*\]|\[(?:next|break|emph|\/emph)\]/g;

export function displayTitle(title: string): string {
  const stripped = title.replace(DIRECTIVE, "");
  if (stripped === title) return title;
  return stripped.replace(/\s+/g, " ").trim();
}
