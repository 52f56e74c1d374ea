// A trigger word as a person reads it. The binder keeps at most a few characters of a clause,
// which can end (or begin) inside a word; the shown text runs to that word's ends in the spoken
// text. Scripts written without spaces keep the stored characters.
const WORDISH = /[\p{L}\p{N}\p{M}'’-]/u;
const UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Thai}]/u;

const joins = (c: string | undefined) => c !== undefined && WORDISH.test(c) && !UNSPACED.test(c);

// `occurrence` is 0 (or absent) for a word found once, else which finding (from 1) the action
// starts at.
export function shownTrigger(trigger: string, occurrence: number | null | undefined, spoken: string): string {
  if (!trigger) return trigger;
  const rank = typeof occurrence === "number" && Number.isInteger(occurrence) && occurrence > 0 ? occurrence : 1;
  let at = -1;
  for (let k = 0; k < rank; k++) {
    at = spoken.indexOf(trigger, at + 1);
    if (at < 0) return trigger;
  }
  let from = at;
  let to = at + trigger.length;
  while (joins(spoken[from]) && joins(spoken[from - 1])) from--;
  while (joins(spoken[to - 1]) && joins(spoken[to])) to++;
  return spoken.slice(from, to);
}
