import { act, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";
import { zhCN } from "../../src/i18n/messages/zh-CN";
import { PackChips } from "../../src/boot/PackChips";
import { PackGet } from "../../src/boot/PackGet";
import { Card } from "../../src/cards/Card";
import { GenerationBanner } from "../../src/frame/banners";
import { PlanDialog } from "../../src/langs/PlanDialog";
import { IDLE_GENERATION } from "../../src/store/context";
import { createBootRuns } from "../../src/boot/run";
import { createBoot } from "../../src/boot/state";
import { BootContext, StoreContext } from "../../src/hooks";
import { createStore } from "../../src/store";
import type { ModelProgress, ModelStatusView } from "../../src/types";
import { slideView, snapshotOf } from "./slides";
import { deferred, flush, memoryStorage, scriptedTransport } from "./support";

const DIR = "/home/u/.local/share/Tavrel/models/gemma4";
const GB = 1024 ** 3;
const model = (state: ModelStatusView["state"] = "missing"): ModelStatusView => ({
  id: "gemma4", purpose: "llm", state, bytes_present: 0, bytes_total: 5 * GB, dir: DIR,
  files: [
    { name: "model.gguf", bytes: 4 * GB, urls: ["https://models.example/model.gguf"], state: state === "ready" ? "ready" : "missing" },
    { name: "mmproj.gguf", bytes: GB, urls: ["https://models.example/mmproj.gguf"], state: state === "ready" ? "ready" : "missing" },
  ],
});
const voices: ModelStatusView = { id: "kokoro", purpose: "tts", state: "ready", bytes_present: 10, bytes_total: 10, dir: "/m/kokoro", files: [] };
const event = (over: Partial<ModelProgress> = {}): ModelProgress => ({
  id: "gemma4", file: "model.gguf", phase: "downloading", done: GB, total: 5 * GB, file_done: GB, file_total: 4 * GB,
  bytes_per_sec: 2 * 1024 * 1024, eta_secs: 100, state: "downloading", ...over,
});
const OFFLINE = { code: "E205", message_key: "error.models.offline", detail: "download failed (https://models.example/model.gguf): Could not resolve host: models.example" };

const settle = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

// A page in the frame with the language model missing: its boot state and store.
function frameWith(handlers: Record<string, (a: Record<string, unknown>) => unknown>, language = "en-US") {
  const transport = scriptedTransport({
    models_status: () => [voices, model()],
    ...handlers,
  });
  const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: memoryStorage(), languages: [language] });
  const boot = createBoot(createBootRuns(store.api), transport.listen, store.api);
  boot.models.value = [voices, model()];
  boot.phase.value = "ready";
  return { transport, store, boot };
}

function mount(f: ReturnType<typeof frameWith>, node: preact.ComponentChildren) {
  return render(
    <StoreContext.Provider value={f.store}>
      <BootContext.Provider value={f.boot}>{node}</BootContext.Provider>
    </StoreContext.Provider>,
  );
}

describe("a missing pack's download where it stops something", () => {
  it.each([
    ["en-US", enUS],
    ["ja-JP", jaJP],
    ["zh-CN", zhCN],
  ])("downloads it with its progress, says why it failed (offline) and names the folder and files to place by hand (%s)", async (language, dict) => {
    const d = dict as Record<string, string>;
    const answer = deferred<ModelStatusView>();
    const f = frameWith({ models_download: () => answer.promise }, language);
    const stop = f.boot.start();
    mount(f, <PackGet id="gemma4" />);
    const name = d["models.pack.gemma4"];
    const start = screen.getByRole("button", { name: d["pack.get.download"].replace("{pack}", name).replace("{size}", "5.00 GiB") });
    // The way to place it by hand, in the UI language: the folder and each file's name.
    expect(document.querySelector(".pack-get-hand")!.textContent).toBe(d["pack.get.hand"]);
    expect(document.querySelector(".pack-get .boot-manual-dir code")!.textContent).toBe(DIR);
    expect([...document.querySelectorAll(".pack-get .boot-file-name")].map((e) => e.textContent)).toEqual(["model.gguf", "mmproj.gguf"]);

    await act(async () => {
      start.click();
      await settle();
    });
    expect(f.transport.calls.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "gemma4" }]);
    await act(async () => f.transport.emit("models:progress", event()));
    expect(document.querySelector(".pack-get-step")!.textContent).toBe(`${d["boot.phase.downloading"]} · ${name}`);
    expect(document.querySelector(".pack-get-progress")!.textContent).toContain("20%");
    expect(document.querySelector(".pack-get-figures")!.textContent).toBe("1.00 GiB / 5.00 GiB · " + d["boot.speed"].replace("{rate}", "2.0 MiB"));
    expect(screen.queryByRole("button", { name: /5\.00 GiB/ })).toBeNull();

    await act(async () => {
      f.transport.emit("models:progress", event({ phase: "failed", state: "failed", bytes_per_sec: 0, eta_secs: null, error: OFFLINE }));
      answer.reject(OFFLINE);
      await settle();
    });
    const alert = screen.getByRole("alert");
    expect(alert.querySelector("p")!.textContent).toBe(`${d["pack.get.failed"].replace("{pack}", name)} ${d["error.models.offline"]}`);
    expect(alert.querySelector(".pack-get-cause")!.textContent).toBe(d["boot.cause.download"].replace("{file}", "model.gguf"));
    expect(alert.querySelector(".tech-details pre")!.textContent).toContain("Could not resolve host");
    expect(screen.getByRole("button", { name: d["boot.retry"] })).toBeTruthy();
    // Watched here: the failure is not told a second time beside the chips.
    expect(f.boot.notices.value).toEqual([]);
    stop();
  });

  it("without its final event (no subscription) the answer says why; once in place it says so", async () => {
    let fails = true;
    const f = frameWith({
      models_download: () => {
        if (fails) throw OFFLINE;
        return model("ready");
      },
      models_status: () => [voices, model(fails ? "missing" : "ready")],
    });
    mount(f, <PackGet id="gemma4" />);
    await act(async () => {
      screen.getByRole("button", { name: "Download Language model (5.00 GiB)" }).click();
      await settle();
    });
    expect(screen.getByRole("alert").textContent).toContain(enUS["error.models.offline"]);
    fails = false;
    await act(async () => {
      screen.getByRole("button", { name: "Retry download" }).click();
      await settle();
    });
    expect(document.querySelector(".pack-get.ready")!.textContent).toBe("Language model is in place.");
  });

  it("the short form names the folder and the files in one line", () => {
    const f = frameWith({});
    mount(f, <PackGet id="gemma4" compact />);
    expect(document.querySelector(".pack-get-hand")!.textContent).toBe(`Or place model.gguf, mmproj.gguf by hand in: ${DIR}`);
  });
});

describe("told beside the chips", () => {
  it("a download that fails while no control of its pack is on screen is told once, in words, until closed", async () => {
    const f = frameWith({});
    f.boot.start();
    mount(f, <PackChips />);
    await act(settle);
    const chip = () => document.querySelector('.chip[data-pack="gemma4"]')!;
    expect(chip().querySelector(".chip-state")!.textContent).toBe(enUS["models.state.missing"]);
    await act(async () => {
      f.transport.emit("models:progress", event({ phase: "failed", state: "failed", error: OFFLINE }));
      await settle();
    });
    expect(chip().querySelector(".chip-state")!.textContent).toBe(enUS["models.state.failed"]);
    expect(chip().getAttribute("title")).toBe(`Language model (Gemma 4 E4B) — ${enUS["error.models.offline"]}`);
    const told = screen.getAllByRole("alert");
    expect(told.length).toBe(1);
    expect(told[0].querySelector("p")!.textContent).toBe(`Language model could not be downloaded: ${enUS["error.models.offline"]}`);
    expect(told[0].querySelector(".pack-get-cause")!.textContent).toBe("model.gguf could not be downloaded.");
    await act(async () => screen.getByRole("button", { name: "Close" }).click());
    expect(screen.queryAllByRole("alert")).toEqual([]);
    // Re-rendered, it stays told.
    await act(async () => f.transport.emit("models:progress", event({ phase: "failed", state: "failed", error: OFFLINE, done: 2 })));
    expect(screen.getAllByRole("alert").length).toBe(1);
  });

  it("what a download moved aside is named with its new name and folder until closed, and not told again", async () => {
    const f = frameWith({});
    f.boot.models.value = [voices, { ...model("ready"), id: "voicevox-ja", purpose: "tts-ja", dir: "/m/voicevox" }];
    f.boot.start();
    mount(f, <PackChips />);
    await act(settle);
    const aside = [
      { pack: "voicevox-ja", name: "open_jtalk_dic_utf_8-1.11", aside: "open_jtalk_dic_utf_8-1.11.rejected", folder: true },
      { pack: "voicevox-ja", name: "0.vvm", aside: "0.vvm.rejected", folder: false },
    ];
    const done = event({ id: "voicevox-ja", phase: "done", state: "ready", set_aside: aside });
    await act(async () => f.transport.emit("models:progress", done));
    const items = [...document.querySelectorAll(".set-aside li")].map((li) => li.textContent);
    expect(items).toEqual([
      "open_jtalk_dic_utf_8-1.11, a folder Tavrel did not make, was kept and renamed open_jtalk_dic_utf_8-1.11.rejected in /m/voicevox",
      "0.vvm, a file that was not the expected one, was kept and renamed 0.vvm.rejected in /m/voicevox",
    ]);
    await act(async () => screen.getByRole("button", { name: "Close" }).click());
    expect(document.querySelector(".set-aside")).toBeNull();
    await act(async () => f.transport.emit("models:progress", done));
    expect(document.querySelector(".set-aside")).toBeNull();
  });
});

describe("where the missing language model stops something", () => {
  const drafted = { slide: 1, message_key: "error.llm.model_not_installed" };
  // The generation banner after a run read from the slide text, the slide's card and the
  // translation dialog, each with the boot state's language model missing or in place.
  function places(state: ModelStatusView["state"], reason = drafted.message_key) {
    const f = frameWith({
      ir_translation_plan: () => ({ slides: 1, chars: 90, available: state === "ready", reason: "model not found", estimate_s: [5, 9], queued_before: 0 }),
    });
    f.boot.models.value = [voices, model(state)];
    const snap = snapshotOf([slideView(1)], { text_drafts: { "1": reason } });
    f.store.set({ projectId: "p", snapshot: snap, generation: { ...IDLE_GENERATION, stage: "ready", textDrafts: [{ ...drafted, message_key: reason }] } });
    return f;
  }

  it.each([
    { name: "not installed: each place offers the download", state: "missing" as const, reason: "error.llm.model_not_installed", shown: 3 },
    { name: "its file gone: each place offers the download", state: "partial" as const, reason: "error.llm.model_missing", shown: 3 },
    { name: "in place: the banner and the card say so, the dialog translates", state: "ready" as const, reason: "error.llm.model_not_installed", shown: 2 },
    { name: "a server that does not start: a download does not mend it (the dialog still offers it)", state: "missing" as const, reason: "error.llm.server_missing", shown: 1 },
  ])("$name", async ({ state, reason, shown }) => {
    const f = places(state, reason);
    mount(f, (
      <>
        <GenerationBanner />
        <Card view={slideView(1)} onToast={() => {}} />
        <PlanDialog lang="ja" mode="add" onClose={() => {}} />
      </>
    ));
    await act(settle);
    const controls = [...document.querySelectorAll<HTMLElement>('.pack-get[data-pack="gemma4"]')];
    expect(controls.length).toBe(shown);
    if (state === "ready") {
      expect(controls.map((c) => c.textContent)).toEqual(["Language model is in place.", "Language model is in place."]);
      expect(document.querySelectorAll(".pack-get button").length).toBe(0);
    }
    if (shown === 3) {
      expect(controls[0].closest(".generation")).not.toBeNull();
      expect(controls[1].closest(".text-draft-note")).not.toBeNull();
      expect(controls[1].classList.contains("compact")).toBe(true);
      expect(controls[2].closest('[role="dialog"]')).not.toBeNull();
    }
  });
});
