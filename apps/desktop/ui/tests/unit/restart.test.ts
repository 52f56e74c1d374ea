import { describe, expect, it } from "vitest";
import { readRestart, resumeAfterRestart, takeRestart, tellWindow, type Restart } from "../../src/frame/restart";
import { createStore } from "../../src/store";
import type { IrSnapshot, ProjectView } from "../../src/types";
import { memoryStorage, scriptedTransport } from "./support";

const view = (state = "timeline_ready"): ProjectView => ({
  project_id: "p1", project_path: "/w/a b+&c.tavpro", name: "Talk", state, subtitles: true, template_default: "data_focus_v1",
});
const snapshot = (id: string) =>
  ({
    project_id: id, project_name: id, languages_rev: 1, languages: [],
    slides: [1, 2, 3].map((slide) => ({ slide, body: "", has_section: true, spoken_text: "", elements: [] })),
  }) as unknown as IrSnapshot;

function setup(open: (a: Record<string, unknown>) => unknown = () => view()) {
  const tr = scriptedTransport({
    project_open: open,
    ir_get: (a) => snapshot(String(a.project_id)),
    project_thumbnails: () => [],
    demo_thumbnails: () => [],
    project_audio_state: () => [],
    voice_catalog: () => ({ options: [], current: "", auto: "", overrides: {} }),
  });
  const store = createStore({ invoke: tr.invoke, listen: tr.listen, storage: memoryStorage(), languages: ["en-US"] });
  return { store, tr };
}

describe("the address after a restart", () => {
  it.each<[string, Restart | null]>([
    ["", null],
    ["#", null],
    ["#project=%2Fw%2Fx.tavpro&slide=2", null],
    ["#restarted", {}],
    ["#restarted&project=%2Fw%2FTalk.tavpro&slide=6", { project: "/w/Talk.tavpro", slide: 6 }],
    ["#restarted&project=%2Fw%2Fa%20b%2B%26c.tavpro", { project: "/w/a b+&c.tavpro" }],
    ["#restarted&project=%E6%97%A5%E6%9C%AC.tavpro&slide=1", { project: "日本.tavpro", slide: 1 }],
    ["#restarted&project=&slide=3", {}],
    ["#restarted&slide=3", {}],
    ["#restarted&project=%2Fp&slide=0", { project: "/p" }],
    ["#restarted&project=%2Fp&slide=2.5", { project: "/p" }],
    ["#restarted&project=%2Fp&slide=-4", { project: "/p" }],
    ["#restarted&project=%2Fp&slide=x", { project: "/p" }],
  ])("%s", (hash, want) => {
    expect(readRestart(hash)).toEqual(want);
  });

  it("is taken off the address, which keeps its path and query; a plain load keeps its address", () => {
    const replaced: unknown[][] = [];
    const history = { state: { kept: 1 }, replaceState: (...args: unknown[]) => void replaced.push(args) };
    const restart = takeRestart({ hash: "#restarted&project=%2Fp", pathname: "/tok/", search: "?a=1" }, history);
    expect(restart).toEqual({ project: "/p" });
    expect(replaced).toEqual([[{ kept: 1 }, "", "/tok/?a=1"]]);
    expect(takeRestart({ hash: "#other", pathname: "/tok/", search: "" }, history)).toBeNull();
    expect(replaced.length).toBe(1);
  });
});

describe("resuming after a restart", () => {
  it("shows the project that was open on the slide it showed, and starts nothing", async () => {
    const { store, tr } = setup(() => view("voicing"));
    expect(await resumeAfterRestart(store, { project: "/w/a b+&c.tavpro", slide: 2 })).toBe("Talk");
    expect(store.s.projectInfo.value?.project_id).toBe("p1");
    expect(store.s.snapshot.value?.project_id).toBe("p1");
    expect(store.s.selected.value).toBe(2);
    expect(tr.calls.find((c) => c.cmd === "project_open")?.args).toEqual({ project_path: "/w/a b+&c.tavpro" });
    // An unfinished run is not started again from here: the shell's own run goes on.
    expect(tr.calls.map((c) => c.cmd)).not.toContain("project_generate");
    expect(tr.calls.map((c) => c.cmd)).not.toContain("project_import");
    expect(store.s.error.value).toBeNull();
  });

  it("keeps the first slide when the one it showed is gone", async () => {
    const { store } = setup();
    expect(await resumeAfterRestart(store, { project: "/w/x.tavpro", slide: 9 })).toBe("Talk");
    expect(store.s.selected.value).toBe(1);
  });

  it("without a project, or when it cannot be opened, shows the start with the refusal", async () => {
    const plain = setup();
    expect(await resumeAfterRestart(plain.store, {})).toBeNull();
    expect(plain.tr.calls.map((c) => c.cmd)).not.toContain("project_open");
    expect(plain.store.s.snapshot.value?.project_id).toBe("demo");

    const refused = setup(() => {
      throw { code: "E402", message_key: "error.project.not_found", detail: "project folder is gone: /w/x.tavpro" };
    });
    expect(await resumeAfterRestart(refused.store, { project: "/w/x.tavpro", slide: 2 })).toBeNull();
    expect(refused.store.s.projectInfo.value).toBeNull();
    expect(refused.store.s.error.value?.message_key).toBe("error.project.not_found");
    expect(refused.store.s.snapshot.value?.project_id).toBe("demo");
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
