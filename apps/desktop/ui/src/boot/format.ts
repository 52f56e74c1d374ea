// Figures of the download screen. Every rounding is halves up.

function roundHalfUp(value: number, decimals = 0): number {
  const scale = 10 ** decimals;
  return Math.floor(value * scale + 0.5) / scale;
}

// 0 when whole is 0; otherwise part of whole in whole percent, limited to 0…100. Short of the
// whole it reads at most 99: 100 % means complete.
export function percent(part: number, whole: number): number {
  if (!whole || !Number.isFinite(whole) || !Number.isFinite(part)) return 0;
  const value = Math.min(100, Math.max(0, roundHalfUp((part / whole) * 100)));
  return part < whole ? Math.min(99, value) : value;
}

// Steps of 1024, so the units are the binary ones.
const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"] as const;
const DECIMALS = [0, 1, 1, 2, 2] as const;

// "512 B", "1.5 KiB", "2.0 MiB", "6.25 GiB"; a value that is not finite or is negative is 0.
export function byteText(bytes: number): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const d = DECIMALS[unit];
  return `${roundHalfUp(value, d).toFixed(d)} ${UNITS[unit]}`;
}

// Whole seconds as minutes, ":" and two-digit seconds; never below 0:00.
export function timeText(seconds: number): string {
  const total = Math.max(0, Number.isFinite(seconds) ? roundHalfUp(seconds) : 0);
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}
