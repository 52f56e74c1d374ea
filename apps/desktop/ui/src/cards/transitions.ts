// Transition choices of a slide: the effects, their parameters, durations and the text sent.
export const EFFECTS = [
  "fade_cross", "dip", "push", "cover", "uncover", "wipe", "split", "iris", "zoom_in", "zoom_out",
] as const;

const DIRECTIONS = ["left", "right", "up", "down"];
export const PARAMS: Readonly<Record<string, readonly string[]>> = {
  dip: ["black", "white"],
  push: DIRECTIONS,
  cover: DIRECTIONS,
  uncover: DIRECTIONS,
  wipe: DIRECTIONS,
  split: ["horizontal", "vertical"],
};

const DURATIONS = [300, 500, 700, 1000, 1500, 2000];
export const DEFAULT_DURATION_MS = 700;

export function durationInForce(durationMs: number | undefined): number {
  return typeof durationMs === "number" && durationMs > 0 ? durationMs : DEFAULT_DURATION_MS;
}

// The fixed durations and the one in force, each once, ascending.
export function durationOptions(inForce: number): number[] {
  return [...new Set([...DURATIONS, inForce])].sort((a, b) => a - b);
}

export function durationText(ms: number): string {
  return `${(ms / 1000).toFixed(1)} s`;
}

// "none", or the effect, its parameter and the duration + "ms" joined by blanks.
export function transitionText(effect: string, param: string | undefined, durationMs: number): string {
  if (effect === "none") return "none";
  return [effect, ...(param ? [param] : []), `${durationMs}ms`].join(" ");
}
