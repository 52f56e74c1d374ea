import { describe, expect, it } from "vitest";
import { voiceName } from "../../src/cards/voiceName";
import { translator } from "../../src/i18n";
import type { VoiceCatalog } from "../../src/types";
import { slideView, snapshotOf, storeWith } from "./slides";
import { deferred } from "./support";

const catalog = (): VoiceCatalog => ({
  options: [{ id: "kokoro:af_heart", label: "Heart" }, { id: "kokoro:am_adam", label: "Adam" }],
  current: "kokoro:af_heart", auto: "kokoro:af_heart", overrides: { "2": "kokoro:am_adam" },
});
const three = () => snapshotOf([slideView(1), slideView(2), slideView(3)]);

function withVoice(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
  const out = storeWith(three(), handlers);
  out.store.set({
    voiceCatalog: catalog(), voiceCatalogLang: "en", voiceStale: new Map([[3, "narration"]]),
    audioBySlide: new Map([["1:en", "data:audio/wav;base64,AA"]]), preview: { slide: 1 } as never,
  });
  return out;
}

describe("setVoice and setVoiceAll", () => {
  it("with a slide: asks that slide's audio state, empties the audio, closes the preview, sets or removes the override", async () => {
    const { store, transport } = withVoice({ voice_set: () => true, project_audio_state: (a) => a.slides });
    expect(await store.setVoice("kokoro:af_heart", "en", 1)).toBe(true);
    let s = store.get();
    expect([...s.voiceStale.entries()].sort()).toEqual([[1, "voice"], [3, "narration"]]);
    expect(s.audioBySlide.size).toBe(0);
    expect(s.preview).toBeNull();
    expect(s.voiceCatalog!.overrides).toEqual({ "1": "kokoro:af_heart", "2": "kokoro:am_adam" });
    expect(await store.setVoice("", "en", 2)).toBe(true);
    s = store.get();
    expect(s.voiceCatalog!.overrides).toEqual({ "1": "kokoro:af_heart" });
    expect(transport.calls.map((c) => c.args)).toEqual([
      { project_id: "p", lang: "en", voice_id: "kokoro:af_heart", slide: 1 },
      { project_id: "p", slides: [1] },
      { project_id: "p", lang: "en", voice_id: "", slide: 2 },
      { project_id: "p", slides: [2] },
    ]);
  });

  it("without a slide: every slide stale and the deck voice changes", async () => {
    const { store } = withVoice({ voice_set: () => true, project_audio_state: (a) => a.slides });
    expect(await store.setVoice("kokoro:am_adam", "en")).toBe(true);
    expect([...store.get().voiceStale.entries()].sort()).toEqual([[1, "voice"], [2, "voice"], [3, "voice"]]);
    expect(store.get().voiceCatalog).toMatchObject({ current: "kokoro:am_adam", overrides: { "2": "kokoro:am_adam" } });
  });

  it("a failed or false answer changes nothing; no open project answers false without a command", async () => {
    for (const answer of [() => false, () => { throw { code: "E701", message_key: "error.project.io", detail: "disk" }; }]) {
      const { store } = withVoice({ voice_set: answer, voice_set_all: answer });
      const before = store.get();
      expect(await store.setVoice("kokoro:am_adam", "en", 1)).toBe(false);
      expect(await store.setVoiceAll("kokoro:am_adam", "en")).toBe(false);
      const after = store.get();
      expect([after.voiceCatalog, after.voiceStale, after.audioBySlide, after.preview]).toEqual([before.voiceCatalog, before.voiceStale, before.audioBySlide, before.preview]);
    }
    const { store, transport } = storeWith(three(), { voice_set: () => true }, false);
    expect(await store.setVoice("x", "en", 1)).toBe(false);
    expect(transport.calls).toEqual([]);
  });

  it("setVoiceAll clears the overrides and marks every slide", async () => {
    const { store, transport } = withVoice({ voice_set_all: () => true, project_audio_state: (a) => a.slides });
    expect(await store.setVoiceAll("", "en")).toBe(true);
    expect(store.get().voiceCatalog).toMatchObject({ current: "", overrides: {} });
    expect([...store.get().voiceStale.keys()].sort()).toEqual([1, 2, 3]);
    expect(transport.calls[0].args).toEqual({ project_id: "p", lang: "en", voice_id: "" });
  });

  it("the marks follow the core's audio state, not the change: a slide it calls current is not marked", async () => {
    const { store } = withVoice({ voice_set_all: () => true, project_audio_state: () => [2] });
    expect(await store.setVoiceAll("kokoro:am_adam", "en")).toBe(true);
    expect([...store.get().voiceStale.entries()]).toEqual([[2, "voice"]]);
  });
});

describe("loadVoiceCatalog and refreshVoiceStale", () => {
  it("asks nothing for the demo or for the language already loaded, and restores the earlier preparing", async () => {
    const demo = storeWith(three(), { voice_catalog: () => catalog() }, false);
    demo.store.set({ voiceCatalog: catalog(), voiceCatalogLang: "en" });
    await demo.store.loadVoiceCatalog();
    expect(demo.transport.calls).toEqual([]);
    expect(demo.store.get().voiceCatalog).toBeNull();

    const gate = deferred();
    const real = storeWith(three(), { voice_catalog: async () => { await gate.promise; return catalog(); } });
    real.store.set({ preparing: "status.opening" });
    const loading = real.store.loadVoiceCatalog();
    expect(real.store.get().preparing).toBe("status.preparingVoice");
    gate.resolve();
    await loading;
    expect(real.store.get().preparing).toBe("status.opening");
    expect(real.store.get().voiceCatalogLang).toBe("en");
    await real.store.loadVoiceCatalog();
    expect(real.transport.calls.map((c) => c.args)).toEqual([{ project_id: "p", lang: "en" }]);
  });

  it("two overlapping loads, finishing in either order, leave no preparing key behind", async () => {
    for (const order of [[0, 1], [1, 0]]) {
      const gates = [deferred(), deferred()];
      let asked = 0;
      const real = storeWith(three(), { voice_catalog: async () => { await gates[asked++].promise; return catalog(); } });
      const loads = [real.store.loadVoiceCatalog(), real.store.loadVoiceCatalog()];
      for (const i of order) {
        gates[i].resolve();
        await loads[i];
      }
      expect(real.store.get().preparing).toBeNull();
    }
  });

  it("a refused catalogue leaves the error banner and busy alone and is asked again on the next load", async () => {
    let fails = true;
    let busyWhileAsked: boolean | null = null;
    const { store, transport } = storeWith(three(), {
      voice_catalog: () => {
        busyWhileAsked = store.get().busy;
        if (fails) throw { code: "E403", message_key: "error.models.missing", detail: "" };
        return catalog();
      },
    });
    await store.loadVoiceCatalog();
    expect(store.get()).toMatchObject({ error: null, busy: false, voiceCatalog: null, voiceCatalogLang: null, preparing: null });
    expect(busyWhileAsked).toBe(false);
    fails = false;
    await store.loadVoiceCatalog();
    expect(store.get().voiceCatalogLang).toBe("en");
    expect(transport.calls.filter((c) => c.cmd === "voice_catalog")).toHaveLength(2);
  });

  it("with a list only the listed slides' marks change; without one the answer replaces them", async () => {
    const { store, transport } = storeWith(three(), { project_audio_state: (a) => (a.slides ? [2] : [1]) });
    store.set({ voiceStale: new Map([[1, "narration"], [3, "narration"]]) });
    await store.refreshVoiceStale([2, 3]);
    expect([...store.get().voiceStale.keys()].sort()).toEqual([1, 2]);
    await store.refreshVoiceStale();
    expect([...store.get().voiceStale.keys()]).toEqual([1]);
    expect(transport.calls.map((c) => c.args)).toEqual([{ project_id: "p", slides: [2, 3] }, { project_id: "p" }]);

    const demo = storeWith(three(), {}, false);
    demo.store.set({ voiceStale: new Map([[1, "narration"]]) });
    await demo.store.refreshVoiceStale();
    expect(demo.store.get().voiceStale.size).toBe(0);
    expect(demo.transport.calls).toEqual([]);
  });
});

describe("voice names", () => {
  it.each([
    ["en-US", "kokoro:af_heart", "af_heart", "Heart (American English, female)"],
    ["en-US", "kokoro:bm_george", "bm_george", "George (British English, male)"],
    ["zh-CN", "kokoro:zf_001", "zf_001", "001（普通话，女声）"],
    ["ja-JP", "kokoro:am_adam", "am_adam", "Adam（アメリカ英語・男性の声）"],
    // Labels that are names already, and ids of an unknown accent, are shown as they come.
    ["en-US", "vv:3", "ずんだもん · ノーマル", "ずんだもん · ノーマル"],
    ["en-US", "kokoro:jf_alpha", "jf_alpha", "jf_alpha"],
    ["en-US", "kokoro:Heart", "Heart", "Heart"],
  ])("%s %s", (locale, id, label, want) => {
    expect(voiceName(translator(locale as "en-US"), { id, label })).toBe(want);
  });
});
