import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { StoreContext } from "../../src/hooks";
import { translator } from "../../src/i18n";
import { LanguageBar } from "../../src/langs/LanguageBar";
import { entryLabel, finishedText } from "../../src/langs/text";
import { createStore } from "../../src/store";
import type { IrSnapshot, Preview, TranslationEvent } from "../../src/types";
import { lang, snapshot } from "./ir-fixture";
import { flush, scriptedTransport } from "./support";

const t = translator("en-US");

function setup(handlers: Parameters<typeof scriptedTransport>[0] = {}, snap: IrSnapshot = snapshot()) {
  const transport = scriptedTransport(handlers);
  const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: null, languages: ["en-US"] });
  store.set({ projectId: "p1", snapshot: snap });
  return { store, transport };
}

const withJa = (over: Partial<IrSnapshot> = {}) =>
  snapshot({ languages: [lang("en"), lang("ja", { untranslated: 3 })], languages_rev: 5, ...over });

describe("switchLanguage", () => {
  it("refuses with a source draft and sends nothing", async () => {
    for (const draft of [{ mdDraft: "x" }, { yamlDraft: "y" }]) {
      const { store, transport } = setup();
      store.set(draft);
      expect(await store.setLanguage("ja")).toBe(false);
      expect(store.s.error.value).toEqual({ code: "E702", message_key: "error.lang.unsaved", detail: "" });
      expect(transport.calls).toEqual([]);
    }
  });

  it("saves slide drafts in slide order and stops at a failing one", async () => {
    const { store, transport } = setup({
      ir_update_story: (args) => {
        if (args.slide === 4) throw { code: "E401", message_key: "error.ir.story_invalid", detail: "bad" };
        return { new_hash: "n", warnings: [], ir: snapshot() };
      },
      project_audio_state: () => [],
    });
    store.set({ drafts: new Map([[4, "four"], [2, "two"]]) });
    expect(await store.setLanguage("ja")).toBe(false);
    expect(transport.calls.filter((c) => c.cmd === "ir_update_story").map((c) => c.args.slide)).toEqual([2, 4]);
    expect(transport.calls.some((c) => c.cmd === "ir_set_language")).toBe(false);
  });

  it("drops the per-language state on success and reloads the catalogue and stale marks", async () => {
    const ja = withJa({ active_lang: "ja", languages_rev: 9 });
    const catalog = { options: [], current: "", auto: "a", overrides: {} };
    const { store, transport } = setup({
      ir_set_language: () => ja,
      voice_catalog: () => catalog,
      project_audio_state: () => [2],
    }, withJa());
    store.set({
      undoStack: new Map([[1, ["a"]]]), slideErrors: new Map([[1, []]]), conflict: { kind: "slide", slide: 1 },
      report: { kind: "motion", applied: true, repairs: [], changed_slides: [], notices: [], problems: [] },
      preview: { slide: 1 } as Preview, voiceCatalog: catalog, voiceCatalogLang: "en", sourceProblems: [{ source: "story", code: "C", severity: "error", line: 1, message: "" }],
    });
    expect(await store.setLanguage("ja")).toBe(true);
    const s = store.get();
    expect(transport.calls[0]).toEqual({ cmd: "ir_set_language", args: { project_id: "p1", lang: "ja" } });
    expect([s.drafts.size, s.undoStack.size, s.slideErrors.size, s.report, s.conflict, s.preview, s.sourceProblems])
      .toEqual([0, 0, 0, null, null, null, []]);
    expect(s.snapshot?.active_lang).toBe("ja");
    expect(transport.calls.find((c) => c.cmd === "voice_catalog")?.args).toEqual({ project_id: "p1", lang: "ja" });
    expect(s.voiceCatalogLang).toBe("ja");
    expect([...s.voiceStale.keys()]).toEqual([2]);
  });

  it("a language whose voices cannot be listed (the Japanese voice missing) keeps no other language's voices", async () => {
    const catalog = { options: [{ id: "kokoro:af_heart", label: "af_heart" }], current: "", auto: "kokoro:af_heart", overrides: {} };
    const { store } = setup({
      ir_set_language: () => withJa({ active_lang: "ja", languages_rev: 9 }),
      voice_catalog: (args) => {
        if (args.lang === "ja") throw { code: "E403", message_key: "error.models.missing", detail: "voicevox runtime" };
        return catalog;
      },
      project_audio_state: () => [],
    }, withJa());
    store.set({ voiceCatalog: catalog, voiceCatalogLang: "en" });
    expect(await store.setLanguage("ja")).toBe(true);
    expect([store.s.voiceCatalog.value, store.s.voiceCatalogLang.value]).toEqual([null, null]);
    expect(store.s.error.value).toBeNull();
  });

  it("adds a language through the switch, or directly with translation", async () => {
    const { store, transport } = setup({ ir_add_language: () => withJa(), voice_catalog: () => null, project_audio_state: () => [] });
    store.set({ mdDraft: "x" });
    expect(await store.addLanguage("ja", true)).toBe(true);
    expect(transport.calls[0]).toEqual({ cmd: "ir_add_language", args: { project_id: "p1", lang: "ja", translate: true } });
    expect(store.s.mdDraft.value).toBe("x");
    expect(await store.addLanguage("zh")).toBe(false);
    expect(transport.calls.length).toBe(1);
  });
});

describe("translateLanguage", () => {
  it("switches the active language to the primary first", async () => {
    const { store, transport } = setup({
      ir_set_language: () => withJa({ active_lang: "en" }),
      ir_translate_language: () => withJa({ languages: [lang("en"), lang("ja", { job: { state: "queued", done: 0, total: 3, failed: [] } })], languages_rev: 12 }),
      voice_catalog: () => null,
      project_audio_state: () => [],
    }, withJa({ active_lang: "ja" }));
    expect(await store.translateLanguage("ja")).toBe(true);
    const cmds = transport.calls.map((c) => c.cmd);
    expect(cmds[0]).toBe("ir_set_language");
    expect(transport.calls[0].args).toEqual({ project_id: "p1", lang: "en" });
    expect(cmds).toContain("ir_translate_language");
    expect(store.s.snapshot.value?.languages[1].job?.state).toBe("queued");
  });

  it("does not translate when the switch is refused", async () => {
    const { store, transport } = setup({}, withJa({ active_lang: "ja" }));
    store.set({ mdDraft: "x" });
    expect(await store.translateLanguage("ja")).toBe(false);
    expect(transport.calls).toEqual([]);
  });
});

describe("translation events", () => {
  const event = (over: Partial<TranslationEvent>): TranslationEvent => ({
    project_id: "p1", lang: "ja", languages: [lang("en"), lang("ja", { untranslated: 1 })], languages_rev: 6, ...over,
  });

  it("follows the newest language list and keeps the notice of a finished job", () => {
    const { store } = setup({}, withJa());
    const before = store.get().snapshot!;
    store.onTranslationEvent(event({ project_id: "other", languages_rev: 99 }));
    expect(store.get().snapshot).toBe(before);

    store.onTranslationEvent(event({}));
    const after = store.get().snapshot!;
    expect([after.languages_rev, after.languages[1].untranslated, after.story_md]).toEqual([6, 1, before.story_md]);

    const finished = { translated: 2, failed: [], cancelled: false };
    store.onTranslationEvent(event({ languages_rev: 4, languages: [], finished }));
    expect(store.get().snapshot!.languages_rev).toBe(6);
    expect(store.get().snapshot!.languages.length).toBe(2);
    expect(store.s.translationNotice.value).toEqual({ lang: "ja", finished });
    store.dismissTranslationNotice();
    expect(store.s.translationNotice.value).toBeNull();
  });

  it("is ignored without a snapshot", () => {
    const { store } = setup();
    store.set({ snapshot: null });
    store.onTranslationEvent(event({ finished: { translated: 1, failed: [], cancelled: false } }));
    expect(store.s.translationNotice.value).toBeNull();
  });

  it("reaches the store through the progress subscription", async () => {
    const { store, transport } = setup({ ir_get: () => withJa(), project_thumbnails: () => [], project_audio_state: () => [], voice_catalog: () => null });
    await store.ensureSubscribed();
    transport.emit("translation:progress", event({ languages_rev: 50 }));
    expect(store.get().snapshot!.languages_rev).toBe(50);
  });
});

describe("language texts", () => {
  it("finished notices name the language", () => {
    const cases = [
      { f: { translated: 1, failed: [], cancelled: false, error: "server died" }, want: "Japanese: translation failed (server died)" },
      { f: { translated: 2, failed: [3], cancelled: true }, want: "Japanese: translation stopped after 2 slides" },
      { f: { translated: 2, failed: [3, 5], cancelled: false }, want: "Japanese: 2 slides translated; slides 3, 5 failed" },
      { f: { translated: 4, failed: [], cancelled: false }, want: "Japanese: 4 slides translated" },
    ];
    for (const c of cases) expect(finishedText(t, { lang: "ja", finished: c.f })).toBe(c.want);
  });

  it("entry labels follow the precedence of job, primary, untranslated, name", () => {
    const job = (state: "queued" | "loading" | "running") => ({ state, done: 1, total: 4, failed: [] });
    const cases = [
      { info: lang("en", { job: job("queued") }), want: "English (queued)" },
      { info: lang("ja", { job: job("loading"), untranslated: 2 }), want: "Japanese (loading the model…)" },
      { info: lang("ja", { job: job("running"), untranslated: 2 }), want: "Japanese (translating 1/4)" },
      { info: lang("en", { untranslated: 2 }), want: "English (primary)" },
      { info: lang("zh", { untranslated: 2 }), want: "Chinese (2 untranslated)" },
      { info: lang("zh"), want: "Chinese" },
    ];
    for (const c of cases) expect(entryLabel(t, c.info)).toBe(c.want);
  });
});

describe("language bar", () => {
  const mount = (store: ReturnType<typeof setup>["store"]) =>
    render(
      <StoreContext.Provider value={store}>
        <LanguageBar onToast={() => {}} />
        <LanguageBar onToast={() => {}} part="actions" />
      </StoreContext.Provider>,
    );

  it("opens the job dialog for a language under translation instead of switching", async () => {
    const running = { state: "running" as const, done: 1, total: 3, eta_s: 30, failed: [] };
    const { store, transport } = setup({}, withJa({ languages: [lang("en"), lang("ja", { job: running, untranslated: 3 })] }));
    mount(store);
    const select = screen.getByLabelText("Narration language") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "English (primary)", "Japanese (translating 1/3)", "Add Chinese…",
    ]);
    fireEvent.change(select, { target: { value: "ja" } });
    await flush();
    expect(transport.calls).toEqual([]);
    expect(screen.getByRole("dialog", { name: "Translating into Japanese" })).toBeTruthy();
    expect(select.value).toBe("en");
  });

  it("shows only the disabled analyzing entry while generation runs", () => {
    const { store } = setup({}, withJa());
    store.set({ generation: { ...store.get().generation, running: true, stage: "scripting" } });
    mount(store);
    const select = screen.getByLabelText("Narration language") as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    expect([...select.options].map((o) => o.textContent)).toEqual(["Analyzing…"]);
  });

  it("removes the active language in two clicks", async () => {
    const { store, transport } = setup({ ir_remove_language: () => withJa(), voice_catalog: () => null, project_audio_state: () => [] },
      withJa({ active_lang: "ja" }));
    mount(store);
    const button = screen.getByRole("button", { name: "Remove this language" });
    fireEvent.click(button);
    expect(button.textContent).toBe("Really remove Japanese?");
    expect(transport.calls).toEqual([]);
    fireEvent.mouseLeave(button);
    expect(button.textContent).toBe("Remove this language");
    fireEvent.click(button);
    fireEvent.click(button);
    await flush();
    expect(transport.calls[0]).toEqual({ cmd: "ir_remove_language", args: { project_id: "p1", lang: "ja" } });
  });
});
