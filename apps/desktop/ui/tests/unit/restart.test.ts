import { describe, expect, it } from "vitest";
import { keepAddress, placeHash, readAddress, resume, takeAddress, tellWindow, type Address } from "../../src/frame/restart";
import { createStore } from "../../src/store";
import type { IrSnapshot, ProjectView, ProjectWorkView } from "../../src/types";
import { memoryStorage, scriptedTransport } from "./support";

const view = (state = "timeline_ready"): ProjectView => ({
  project_id: "p1", project_path: "/w/a b+&c.tavpro", name: "Talk", state, subtitles: true, template_default: "data_focus_v1",
});
const snapshot = (id: string) =>
  ({
    project_id: id, project_name: id, languages_rev: 1, languages: [],
    slides: [1, 2, 3].map((slide) => ({ slide, body: "", has_section: true, spoken_text: "", elements: [] })),
  }) as unknown as IrSnapshot;
const idle = (id: string | null): ProjectWorkView => ({ project_id: id, export: null, generation: null });

function setup(open: (a: Record<string, unknown>) => unknown = () => view(), work: (a: Record<string, unknown>) => unknown = () => idle("p1")) {
  const tr = scriptedTransport({
    project_open: open,
    project_work: work,
    ir_get: (a) => snapshot(String(a.project_id)),
    project_thumbnails: () => [],
    demo_thumbnails: () => [],
    project_audio_state: () => [],
    voice_catalog: () => ({ options: [], current: "", auto: "", overrides: {} }),
  });
  const store = createStore({ invoke: tr.invoke, listen: tr.listen, storage: memoryStorage(), languages: ["en-US"] });
  return { store, tr };
}

describe("the page's address", () => {
  it.each<[string, Address]>([
    ["", { restarted: false }],
    ["#", { restarted: false }],
    ["#project=%2Fw%2Fx.tavpro&slide=2", { restarted: false, project: "/w/x.tavpro", slide: 2 }],
    ["#restarted", { restarted: true }],
    ["#restarted&project=%2Fw%2FTalk.tavpro&slide=6", { restarted: true, project: "/w/Talk.tavpro", slide: 6 }],
    ["#restarted&project=%2Fw%2Fa%20b%2B%26c.tavpro", { restarted: true, project: "/w/a b+&c.tavpro" }],
    ["#project=%E6%97%A5%E6%9C%AC.tavpro&slide=1", { restarted: false, project: "日本.tavpro", slide: 1 }],
    ["#restarted&project=&slide=3", { restarted: true }],
    ["#slide=3", { restarted: false }],
    ["#project=%2Fp&slide=0", { restarted: false, project: "/p" }],
    ["#project=%2Fp&slide=2.5", { restarted: false, project: "/p" }],
    ["#project=%2Fp&slide=-4", { restarted: false, project: "/p" }],
    ["#project=%2Fp&slide=x", { restarted: false, project: "/p" }],
  ])("%s", (hash, want) => {
    expect(readAddress(hash)).toEqual(want);
  });

  it.each([
    ["/w/Talk.tavpro", 6],
    ["/w/a b+&c.tavpro", undefined],
    ["日本.tavpro", 1],
    ["C:\\Decks\\Q3 #1%.tavpro", 12],
  ])("names %s and slide %s as it reads them back", (project, slide) => {
    expect(readAddress(placeHash({ project, slide }))).toEqual({ restarted: false, project, ...(slide === undefined ? {} : { slide }) });
  });

  it("names nothing without a project", () => {
    expect(placeHash({})).toBe("");
    expect(placeHash({ slide: 3 })).toBe("");
  });

  it("loses the restart's flag, keeping its path, query and place; a plain load keeps its address", () => {
    const replaced: unknown[][] = [];
    const history = { state: { kept: 1 }, replaceState: (...args: unknown[]) => void replaced.push(args) };
    expect(takeAddress({ hash: "#restarted&project=%2Fp&slide=2", pathname: "/tok/", search: "?a=1" }, history)).toEqual({ restarted: true, project: "/p", slide: 2 });
    expect(takeAddress({ hash: "#restarted", pathname: "/tok/", search: "" }, history)).toEqual({ restarted: true });
    expect(replaced).toEqual([[{ kept: 1 }, "", "/tok/?a=1#project=%2Fp&slide=2"], [{ kept: 1 }, "", "/tok/"]]);
    expect(takeAddress({ hash: "#project=%2Fp", pathname: "/tok/", search: "" }, history)).toEqual({ restarted: false, project: "/p" });
    expect(replaced.length).toBe(2);
  });

  it("is replaced, never pushed, only when it names another place", () => {
    const replaced: string[] = [];
    const history = { state: null, replaceState: (_s: unknown, _t: string, url?: string | URL | null) => void replaced.push(String(url)) };
    const at = (hash: string) => ({ hash, pathname: "/tok/", search: "" });
    keepAddress(at(""), history, {});
    keepAddress(at("#"), history, {});
    keepAddress(at("#project=%2Fp&slide=2"), history, { project: "/p", slide: 2 });
    expect(replaced).toEqual([]);
    keepAddress(at("#project=%2Fp&slide=2"), history, { project: "/p", slide: 3 });
    keepAddress(at("#project=%2Fp&slide=3"), history, {});
    keepAddress(at(""), history, { project: "/q" });
    expect(replaced).toEqual(["/tok/#project=%2Fp&slide=3", "/tok/", "/tok/#project=%2Fq"]);
  });
});

describe("coming back to the address's project", () => {
  it("shows the project the shell has open on the slide it showed, and starts nothing", async () => {
    const { store, tr } = setup(() => view("voicing"));
    expect(await resume(store, { project: "/w/a b+&c.tavpro", slide: 2 })).toEqual({ name: "Talk" });
    expect(store.s.projectInfo.value?.project_id).toBe("p1");
    expect(store.s.snapshot.value?.project_id).toBe("p1");
    expect(store.s.selected.value).toBe(2);
    expect(tr.calls.find((c) => c.cmd === "project_work")?.args).toEqual({ project_path: "/w/a b+&c.tavpro" });
    expect(tr.calls.find((c) => c.cmd === "project_open")?.args).toEqual({ project_path: "/w/a b+&c.tavpro" });
    // An unfinished run is not started again from here: the shell's own run goes on.
    expect(tr.calls.map((c) => c.cmd)).not.toContain("project_generate");
    expect(tr.calls.map((c) => c.cmd)).not.toContain("project_import");
    expect(store.s.error.value).toBeNull();
  });

  it("keeps the first slide when the one it showed is gone", async () => {
    const { store } = setup();
    expect(await resume(store, { project: "/w/x.tavpro", slide: 9 })).toEqual({ name: "Talk" });
    expect(store.s.selected.value).toBe(1);
  });

  it("opens nothing the shell does not have open: the start, with the folder named", async () => {
    const plain = setup();
    expect(await resume(plain.store, {})).toBeNull();
    expect(plain.tr.calls.map((c) => c.cmd)).not.toContain("project_open");
    expect(plain.store.s.snapshot.value?.project_id).toBe("demo");

    const closed = setup(undefined, () => idle(null));
    expect(await resume(closed.store, { project: "/w/x.tavpro", slide: 2 })).toEqual({ notOpen: "/w/x.tavpro" });
    expect(closed.tr.calls.map((c) => c.cmd)).not.toContain("project_open");
    expect(closed.store.s.projectInfo.value).toBeNull();
    expect(closed.store.s.error.value).toBeNull();
    expect(closed.store.s.snapshot.value?.project_id).toBe("demo");
  });

  it.each([
    ["the shell cannot be asked", () => setup(undefined, () => { throw "connection to Tavrel closed"; }), "E000"],
    ["its folder is gone", () => setup(() => { throw { code: "E402", message_key: "error.project.not_found", detail: "project folder is gone: /w/x.tavpro" }; }), "E402"],
  ])("when %s, the start with the refusal", async (_what, make, code) => {
    const { store } = make();
    expect(await resume(store, { project: "/w/x.tavpro", slide: 2 })).toBeNull();
    expect(store.s.projectInfo.value).toBeNull();
    expect(store.s.error.value?.code).toBe(code);
    expect(store.s.snapshot.value?.project_id).toBe("demo");
  });
});

describe("telling the window", () => {
  it("posts what the page shows to the window's handler; elsewhere nothing happens", () => {
    const posted: unknown[] = [];
    const target = { webkit: { messageHandlers: { tavrelShown: { postMessage: (m: unknown) => void posted.push(m) } } } };
    tellWindow({ locale: "ja-JP", project_path: "/w/x.tavpro", slide: 3 }, target);
    expect(posted).toEqual([{ locale: "ja-JP", project_path: "/w/x.tavpro", slide: 3 }]);
    expect(() => tellWindow({ locale: "en-US", project_path: null, slide: null }, {})).not.toThrow();
    const gone = { webkit: { messageHandlers: { tavrelShown: { postMessage: () => { throw new Error("gone"); } } } } };
    expect(() => tellWindow({ locale: "en-US", project_path: null, slide: null }, gone)).not.toThrow();
  });
});
