import { describe, expect, it } from "vitest";
import { addRecent, folderOf, readRecent, RECENT_KEY } from "../../src/start/recent";
import { memoryStorage } from "./support";

const withText = (text: string | null) => {
  const s = memoryStorage();
  if (text !== null) s.setItem(RECENT_KEY, text);
  return s;
};
const entry = (i: number) => ({ path: `/p/${i}.tavpro`, name: `P${i}`, at: i });

describe("recent list", () => {
  it.each([
    ["no storage", null, []],
    ["no entry", withText(null), []],
    ["not JSON", withText("{oops"), []],
    ["JSON that is not an array", withText('{"path":"/a"}'), []],
    [
      "damaged entries are skipped",
      withText(JSON.stringify([entry(1), null, 5, { path: "", name: "x", at: 1 }, { path: "/b", name: 3, at: 1 }, { path: "/c", name: "C" }, entry(2)])),
      [entry(1), entry(2)],
    ],
    ["more than 28 entries", withText(JSON.stringify(Array.from({ length: 40 }, (_, i) => entry(i)))), Array.from({ length: 28 }, (_, i) => entry(i))],
  ])("%s", (_name, storage, want) => {
    expect(readRecent(storage as Storage | null)).toEqual(want);
  });

  it("a listed project moves to the top without a duplicate; a 29th drops the oldest", () => {
    const s = memoryStorage();
    for (let i = 0; i < 28; i++) addRecent({ path: `/p/${i}`, name: `n${i}` }, s, i);
    addRecent({ path: "/p/5", name: "renamed" }, s, 100);
    let list = readRecent(s);
    expect(list.length).toBe(28);
    expect(list[0]).toEqual({ path: "/p/5", name: "renamed", at: 100 });
    expect(list.filter((e) => e.path === "/p/5").length).toBe(1);
    addRecent({ path: "/p/new", name: "new" }, s, 101);
    list = readRecent(s);
    expect(list.length).toBe(28);
    expect(list[0].path).toBe("/p/new");
    expect(list.some((e) => e.path === "/p/0")).toBe(false);
  });

  it("a storage that throws changes nothing and raises nothing", () => {
    const throwing = {
      getItem: (): string | null => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(() => addRecent({ path: "/a", name: "a" }, throwing, 1)).not.toThrow();
    expect(readRecent(throwing)).toEqual([]);
  });

  it("a damaged list is replaced on the next add", () => {
    const s = withText("not json");
    addRecent({ path: "/a", name: "A" }, s, 7);
    expect(JSON.parse(s.getItem(RECENT_KEY)!)).toEqual([{ path: "/a", name: "A", at: 7 }]);
  });
});

describe("folder of a path", () => {
  it.each([
    ["/Users/a/deck.pptx", "/Users/a"],
    ["deck.pptx", ""],
    ["/deck.pptx", "/"],
    ["C:\\deck.pptx", "C:\\"],
    ["C:\\a\\deck.pptx", "C:\\a"],
    ["/Users/a//deck.pptx", "/Users/a"],
    ["  /Users/a/deck.pptx  ", "/Users/a"],
    ["", ""],
    ["   ", ""],
    ["/Users/a/", "/Users/a"],
  ])("%j → %j", (path, want) => expect(folderOf(path)).toBe(want));
});
