import { describe, expect, it } from "vitest";
import { estimateText, remainingText } from "../../src/langs/text";

describe("estimate text", () => {
  const cases: { in: [number, number]; key: string; params: Record<string, number> }[] = [
    { in: [12, 50], key: "time.secondsRange", params: { lo: 10, hi: 50 } },
    { in: [3, 4], key: "time.seconds", params: { n: 5 } },
    { in: [12.5, 13], key: "time.seconds", params: { n: 15 } },
    { in: [22, 21], key: "time.seconds", params: { n: 20 } },
    { in: [50, 130], key: "time.minutesRange", params: { lo: 1, hi: 3 } },
    { in: [20, 60], key: "time.minutes", params: { n: 1 } },
    { in: [90, 95], key: "time.minutes", params: { n: 2 } },
    { in: [150, 170], key: "time.minutes", params: { n: 3 } },
  ];
  for (const c of cases) {
    it(`[${c.in.join(", ")}]`, () => expect(estimateText(c.in)).toEqual({ key: c.key, params: c.params }));
  }
});

describe("remaining time", () => {
  const cases: { eta: number | undefined; key: string; n: number }[] = [
    { eta: 61, key: "time.minutes", n: 1 },
    { eta: 2, key: "time.seconds", n: 5 },
    { eta: undefined, key: "time.seconds", n: 5 },
    { eta: 37.5, key: "time.seconds", n: 40 },
    { eta: 59, key: "time.seconds", n: 60 },
    { eta: 150, key: "time.minutes", n: 3 },
  ];
  for (const c of cases) {
    it(`${c.eta} s`, () => expect(remainingText(c.eta)).toEqual({ key: c.key, params: { n: c.n } }));
  }
});
