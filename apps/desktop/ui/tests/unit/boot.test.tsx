import { act, render, screen } from "@testing-library/preact";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { enUS } from "../../src/i18n/messages/en-US";
import { jaJP } from "../../src/i18n/messages/ja-JP";
import { zhCN } from "../../src/i18n/messages/zh-CN";
import { BootProvider } from "../../src/boot/BootProvider";
import { BootScreen, CAUSES } from "../../src/boot/BootScreen";
import { PackChips } from "../../src/boot/PackChips";
import { byteText, percent, timeText } from "../../src/boot/format";
import { createBootRuns } from "../../src/boot/run";
import { activePack, createBoot, StallWatch } from "../../src/boot/state";
import { BootContext, StoreContext } from "../../src/hooks";
import { createStore } from "../../src/store";
import type { ModelProgress, ModelStatusView } from "../../src/types";
import { firstRunCore } from "../e2e/support/firstrun";
import { deferred, flush, memoryStorage, scriptedTransport } from "./support";

const pack = (id: string, state: ModelStatusView["state"], total = 1000, present = 0): ModelStatusView => ({
  id, purpose: id, state, bytes_present: present, bytes_total: total,
});
const event = (id: string, over: Partial<ModelProgress> = {}): ModelProgress => ({
  id, file: `${id}.bin`, phase: "downloading", done: 100, total: 1000, file_done: 100, file_total: 1000,
  bytes_per_sec: 0, eta_secs: null, state: "downloading", ...over,
});

describe("figures", () => {
  it.each([
    [0, 0, 0], [5, 0, 0], [1, 200, 1], [1, 400, 0], [1, 8, 13], [3, 8, 38], [150, 100, 100], [-5, 100, 0],
    // 100 % only when complete
    [199, 200, 99], [9996, 10000, 99], [1000, 1000, 100],
  ])("percent(%d, %d) = %d", (part, whole, want) => expect(percent(part, whole)).toBe(want));

  it.each([
    [512, "512 B"], [1536, "1.5 KiB"], [2097152, "2.0 MiB"], [6710886400, "6.25 GiB"], [1048575, "1024.0 KiB"],
    [NaN, "0 B"], [-5, "0 B"], [Infinity, "0 B"], [1023, "1023 B"], [3 * 1024 ** 4, "3.00 TiB"], [5 * 1024 ** 5, "5120.00 TiB"],
    // The fonts pack: 32.9 million bytes are 31.4 binary megabytes, written as such.
    [32905100, "31.4 MiB"],
  ])("byteText(%d) = %s", (bytes, want) => expect(byteText(bytes)).toBe(want));

  it.each([
    [7, "0:07"], [750, "12:30"], [75, "1:15"], [59.5, "1:00"], [59.4, "0:59"], [-3, "0:00"], [3600, "60:00"],
  ])("timeText(%d) = %s", (secs, want) => expect(timeText(secs)).toBe(want));
});

// A page's boot over the core's first run, which downloads through the test's models_status
// and models_download.
function bootWith(handlers: Record<string, (a: Record<string, unknown>) => unknown>, language = "en-US") {
  const transport = scriptedTransport(handlers);
  const core = firstRunCore({
    status: () => transport.invoke("models_status"),
    download: (id) => transport.invoke("models_download", { id }),
    emit: (event, payload) => transport.emit(event, payload),
  });
  transport.handlers.models_first_status = core.models_first_status;
  transport.handlers.models_first_run = core.models_first_run;
  const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: memoryStorage(), languages: [language] });
  const runs = createBootRuns(store.api);
  const boot = createBoot(runs, transport.listen, store.api);
  return { transport, store, runs, boot, core };
}

const pageCalls = (transport: ReturnType<typeof scriptedTransport>) =>
  transport.calls.map((c) => c.cmd).filter((c) => c.startsWith("models_first"));

const settle = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

describe("boot run and provider", () => {
  it("all packs ready: the page asks for the run as it stands and follows it to its end; no download, never downloading", async () => {
    const ready = [pack("fonts", "ready"), pack("kokoro", "ready")];
    const { transport, boot } = bootWith({ models_status: () => ready });
    const phases: string[] = [];
    boot.phase.subscribe((p) => phases.push(p));
    boot.start();
    await settle();
    expect(pageCalls(transport)).toEqual(["models_first_status", "models_first_run"]);
    expect(transport.calls.filter((c) => c.cmd === "models_download")).toEqual([]);
    expect(boot.phase.value).toBe("ready");
    expect(phases).toEqual(["checking", "ready"]);
  });

  it("a page opened while the run downloads shows it as it stands and follows it; one that opens after a failure shows the failure", async () => {
    const held = deferred<ModelStatusView>();
    const { transport, boot, core, store } = bootWith({
      models_status: () => [pack("fonts", "missing", 1000)],
      models_download: () => held.promise,
    });
    // Another page started the run; this one opens during its download.
    void core.models_first_run({});
    await settle();
    transport.emit("models:progress", event("fonts", { done: 400 }));
    const late = createBoot(createBootRuns(store.api), transport.listen, store.api);
    late.start();
    await settle();
    expect(late.phase.value).toBe("downloading");
    expect(late.models.value.map((p) => p.id)).toEqual(["fonts"]);
    transport.emit("models:progress", event("fonts", { done: 700 }));
    expect(late.progress.value.get("fonts")?.done).toBe(700);
    held.reject({ code: "E205", message_key: "error.models.offline", detail: "no network" });
    await settle();
    expect(late.phase.value).toBe("error");
    expect(late.error.value).toBe("error.models.offline");
    expect(late.failure.value).toEqual({ code: "E205", detail: "no network", pack: "fonts" });
    // Only the first page's run downloaded; the late page asked and waited.
    expect(transport.calls.filter((c) => c.cmd === "models_download").length).toBe(1);

    const after = createBoot(createBootRuns(store.api), transport.listen, store.api);
    after.start();
    await settle();
    expect(after.phase.value).toBe("error");
    expect(after.error.value).toBe("error.models.offline");
    expect(transport.calls.filter((c) => c.cmd === "models_download").length).toBe(1);
    expect(boot.phase.value).toBe("checking");
  });

  it("downloads the packs not ready in list order, one after the other", async () => {
    let status = [pack("fonts", "missing"), pack("kokoro", "ready"), pack("gemma4", "partial")];
    const first = deferred<ModelStatusView>();
    const { transport, boot } = bootWith({
      models_status: () => status,
      models_download: (a) => (a.id === "fonts" ? first.promise : pack("gemma4", "ready")),
    });
    boot.start();
    await settle();
    expect(transport.calls.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "fonts" }]);
    transport.emit("models:progress", event("fonts"));
    expect(boot.phase.value).toBe("downloading");
    first.resolve(pack("fonts", "ready"));
    status = status.map((p) => ({ ...p, state: "ready" as const }));
    await settle();
    expect(transport.calls.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "fonts" }, { id: "gemma4" }]);
    expect(boot.phase.value).toBe("ready");
    expect(boot.models.value.every((p) => p.state === "ready")).toBe(true);
  });

  it("a failed download ends with its key and the packs as the status says after it", async () => {
    const list = [pack("fonts", "missing"), pack("kokoro", "missing")];
    const { transport, boot } = bootWith({
      models_status: () => list,
      models_download: () => {
        throw { code: "E201", message_key: "error.models.failed" };
      },
    });
    boot.start();
    await settle();
    expect(boot.phase.value).toBe("error");
    expect(boot.error.value).toBe("error.models.failed");
    expect(boot.models.value).toEqual(list);
    expect(transport.calls.filter((c) => c.cmd === "models_download").length).toBe(1);
  });

  it("a failed status ends the run with its key; retry runs again and downloads only what is still missing", async () => {
    const states: Record<string, ModelStatusView["state"]> = { fonts: "missing", kokoro: "missing" };
    let statusFails = true;
    let kokoroFails = true;
    const { transport, boot } = bootWith({
      models_status: () => {
        if (statusFails) throw "connection to Tavrel closed";
        return Object.entries(states).map(([id, state]) => pack(id, state));
      },
      models_download: (a) => {
        if (a.id === "kokoro" && kokoroFails) throw { code: "E201", message_key: "error.models.failed" };
        states[String(a.id)] = "ready";
        return pack(String(a.id), "ready");
      },
    });
    boot.start();
    await settle();
    expect(boot.phase.value).toBe("error");
    expect(boot.error.value).toBe("error.unknown");
    expect(boot.models.value).toEqual([]);

    statusFails = false;
    boot.retry();
    expect(boot.phase.value).toBe("checking");
    expect(boot.error.value).toBeNull();
    await settle();
    expect(boot.error.value).toBe("error.models.failed");
    expect(boot.models.value.map((p) => p.state)).toEqual(["ready", "missing"]);

    kokoroFails = false;
    transport.calls.length = 0;
    boot.retry();
    await settle();
    expect(boot.phase.value).toBe("ready");
    expect(transport.calls.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "kokoro" }]);
    expect(transport.calls.filter((c) => c.cmd === "models_first_run").map((c) => c.args)).toEqual([{ retry: true }]);
  });

  it("going on after a failure is told to the core; a page in the frame stays there when another page retries", async () => {
    const { transport, boot, core } = bootWith({
      models_status: () => [pack("fonts", "ready"), { ...pack("gemma4", "missing"), purpose: "llm" }],
      models_download: () => {
        throw { code: "E205", message_key: "error.models.offline", detail: "offline" };
      },
    });
    boot.start();
    await settle();
    expect(boot.phase.value).toBe("error");
    boot.proceed();
    expect(boot.phase.value).toBe("ready");
    await settle();
    expect(transport.calls.filter((c) => c.cmd === "models_first_run").map((c) => c.args)).toEqual([{}, { proceed: true }]);
    expect(core.view().went_on).toBe(true);
    await core.models_first_run({ retry: true });
    await settle();
    expect(boot.phase.value).toBe("ready");
  });

  it("a provider set up twice starts one run", async () => {
    const { transport, boot } = bootWith({ models_status: () => [pack("fonts", "missing")], models_download: () => pack("fonts", "ready") });
    const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: memoryStorage(), languages: ["en-US"] });
    const tree = () => (
      <StoreContext.Provider value={store}>
        <BootProvider boot={boot}>
          <span />
        </BootProvider>
      </StoreContext.Provider>
    );
    render(tree());
    render(tree());
    await act(settle);
    expect(transport.calls.filter((c) => c.cmd === "models_download").length).toBe(1);
  });

  it("a subscription that resolves after its attempt ended is ended at once", async () => {
    const { transport, boot } = bootWith({ models_status: () => [pack("fonts", "ready")] });
    const gate = deferred();
    transport.holdListen(gate.promise);
    const end = boot.start();
    end();
    gate.resolve();
    await settle();
    expect(transport.listenerCount("models:progress")).toBe(0);
    const events: number[] = [];
    boot.progress.subscribe((p) => events.push(p.size));
    transport.emit("models:progress", event("fonts"));
    expect(boot.progress.value.size).toBe(0);
  });

  it("an ended attempt's subscription stops", async () => {
    const { transport, boot } = bootWith({ models_status: () => [pack("fonts", "ready")] });
    const end = boot.start();
    await settle();
    expect(transport.listenerCount("models:progress")).toBe(1);
    end();
    expect(transport.listenerCount("models:progress")).toBe(0);
  });

  it("events set the pack's state in models", async () => {
    const gate = deferred<ModelStatusView[]>();
    let calls = 0;
    const { transport, boot } = bootWith({ models_status: () => (++calls === 1 ? [pack("fonts", "missing")] : gate.promise), models_download: () => pack("fonts", "ready") });
    boot.start();
    await settle();
    transport.emit("models:progress", event("fonts", { phase: "done", state: "ready", done: 1000 }));
    expect(boot.models.value[0].state).toBe("ready");
    expect(boot.progress.value.get("fonts")?.phase).toBe("done");
  });
});

describe("active pack and stall", () => {
  const models = [pack("fonts", "ready"), pack("kokoro", "missing"), pack("gemma4", "missing")];
  it.each([
    { name: "first listed pack not ready without an event", progress: [], want: "kokoro" },
    { name: "a listed pack whose event is done is skipped", progress: [event("kokoro", { phase: "done", state: "ready" })], want: "gemma4" },
    { name: "a ready pack with a running event is active", progress: [event("fonts")], want: "fonts" },
    { name: "no listed pack: an event downloading", list: [], progress: [event("x", { phase: "done" }), event("y")], want: "y" },
    { name: "nothing at work", list: [pack("fonts", "ready")], progress: [event("fonts", { phase: "done", state: "ready" })], want: null },
  ])("$name", ({ list, progress, want }) => {
    expect(activePack(list ?? models, new Map(progress.map((e) => [e.id, e])))).toBe(want);
  });

  it("stalled after more than 5000 ms without a change of done, not at the next change", () => {
    const watch = new StallWatch();
    expect(watch.update(event("kokoro", { done: 10 }), 0)).toBe(false);
    expect(watch.update(event("kokoro", { done: 10 }), 5000)).toBe(false);
    expect(watch.update(event("kokoro", { done: 10 }), 5001)).toBe(true);
    expect(watch.update(event("kokoro", { done: 11 }), 5002)).toBe(false);
    expect(watch.update(event("kokoro", { done: 11, phase: "checking" }), 20000)).toBe(false);
  });
});

describe("boot screen", () => {
  afterEach(() => vi.useRealTimers());

  it("shows the live figures, the stall hint with the clock, and focuses retry on failure", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const download = deferred<ModelStatusView>();
    const { transport, boot, store } = bootWith({
      models_status: () => [pack("fonts", "ready", 2048), pack("kokoro", "missing", 2 * 1024 * 1024)],
      models_download: () => download.promise,
    });
    render(
      <StoreContext.Provider value={store}>
        <BootProvider boot={boot}>
          <BootScreen />
        </BootProvider>
      </StoreContext.Provider>,
    );
    await act(settle);
    await act(async () =>
      transport.emit("models:progress", event("kokoro", {
        done: 1048576, total: 2097152, file_done: 512, file_total: 1536, bytes_per_sec: 1536, eta_secs: 75,
      })),
    );
    expect(document.querySelector(".boot-live-label")!.textContent).toBe("Downloading · Chinese and English voices (Kokoro)");
    expect(document.querySelector(".boot-live-label")!.getAttribute("aria-live")).toBe("polite");
    expect(document.querySelector(".boot-live-percent")!.textContent).toBe("50%");
    expect(document.querySelector(".boot-figures")!.textContent).toBe(
      "512 B / 1.5 KiB · 1.0 MiB / 2.0 MiB · 1.5 KiB/s · 1:15 left · 0:00 elapsed",
    );
    expect(document.querySelector(".boot-figures")!.getAttribute("aria-live")).toBeNull();
    // The size of what is missing, not of every pack.
    expect(document.querySelector(".boot-live ~ .boot-overall ~ .boot-hint")!.textContent).toBe(
      "2.0 MiB to download. Keep this window open; you'll be prompted to retry if it fails.",
    );
    const bar = document.querySelector(".boot-live progress") as HTMLProgressElement;
    expect([bar.value, bar.max]).toEqual([1048576, 2097152]);
    expect(screen.queryByText("The connection is slow; still waiting…")).toBeNull();
    await act(async () => void vi.advanceTimersByTime(6000));
    expect(screen.getByText("The connection is slow; still waiting…")).toBeTruthy();
    await act(async () => transport.emit("models:progress", event("kokoro", { done: 1048577, total: 2097152 })));
    expect(screen.queryByText("The connection is slow; still waiting…")).toBeNull();
    expect(screen.getByText("✓ Fonts (Noto Sans CJK)")).toBeTruthy();

    await act(async () => {
      download.reject({ code: "E201", message_key: "error.models.failed" });
      await settle();
    });
    expect(screen.getByText("The model download could not finish.")).toBeTruthy();
    expect(screen.getByText("Model download or verification failed")).toBeTruthy();
    const retry = screen.getByRole("button", { name: "Retry download" });
    expect(document.activeElement).toBe(retry);
  });

  const mountScreen = (store: ReturnType<typeof bootWith>["store"], boot: ReturnType<typeof bootWith>["boot"]) =>
    render(
      <StoreContext.Provider value={store}>
        <BootProvider boot={boot}>
          <BootScreen />
        </BootProvider>
      </StoreContext.Provider>,
    );

  const MODELS_DIR = "/home/u/.local/share/Tavrel/models";
  const DETAIL = "download failed (http://127.0.0.1:9/kokoro/voice.onnx): HTTP 403 Forbidden";

  it.each([
    ["en-US", enUS],
    ["zh-CN", zhCN],
    ["ja-JP", jaJP],
  ])("a failed download names the file and the reason, the raw text behind Details, keeps the bytes held and opens the models folder (%s)", async (language, dict) => {
    const { transport, boot, store } = bootWith({
      models_status: () => [pack("fonts", "ready", 2000, 2000), pack("kokoro", "partial", 1000, 100)],
      models_download: () => {
        throw { code: "E205", message_key: "error.models.failed", detail: DETAIL };
      },
      ui_environment: () => ({ sandboxed: false, default_output_dir: "/home/u/Documents", models_dir: MODELS_DIR }),
      ui_open_path: () => null,
    }, language);
    mountScreen(store, boot);
    await act(settle);
    // The core's final event of a failure: the bytes the pack still holds, the file that failed.
    await act(async () => {
      transport.emit("models:progress", event("kokoro", {
        file: "voice.onnx", phase: "failed", state: "failed", done: 470, total: 1000, file_done: 470, file_total: 1000,
      }));
      await settle();
    });
    expect(boot.phase.value).toBe("error");
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain(dict["error.models.failed"]);
    expect(alert.querySelector(".boot-cause")!.textContent).toBe(dict["boot.cause.download"].replace("{file}", "voice.onnx"));
    // The raw text, in English whatever the UI language, waits behind Details.
    expect(alert.querySelector(".tech-details pre")!.textContent).toBe(`E205 error.models.failed\n${DETAIL}`);
    expect(alert.querySelector<HTMLDetailsElement>(".tech-details")!.open).toBe(false);
    expect(document.querySelector(".boot-folder code")!.textContent).toBe(MODELS_DIR);
    const kokoro = [...document.querySelectorAll(".boot-pack")].find((li) => li.textContent!.includes(dict["boot.pack.kokoro"]))!;
    expect(kokoro.textContent).toContain(`${dict["boot.phase.failed"]} 47%`);
    expect(document.querySelector(".boot-overall .boot-row-head")!.textContent).toContain("2.4 KiB / 2.9 KiB · 82%");

    await act(async () => {
      screen.getByRole("button", { name: dict["boot.openFolder"] }).click();
      await settle();
    });
    expect(transport.calls.filter((c) => c.cmd === "ui_open_path").map((c) => c.args)).toEqual([{ path: MODELS_DIR, reveal: false }]);
    expect(screen.getByRole("button", { name: dict["boot.retry"] })).toBeTruthy();
  });

  it.each([
    { name: "a checksum mismatch", code: "E202", cause: "voice.onnx was downloaded but does not match its checksum." },
    { name: "no disk space", code: "E206", cause: "There is not enough free disk space for the models." },
    { name: "an unknown failure: no cause line", code: "E000", cause: null },
  ])("$name", async ({ code, cause }) => {
    const { transport, boot, store } = bootWith({
      models_status: () => [pack("kokoro", "missing")],
      models_download: () => {
        throw { code, message_key: "error.models.failed", detail: "raw text" };
      },
    });
    mountScreen(store, boot);
    await act(settle);
    await act(async () => {
      transport.emit("models:progress", event("kokoro", { file: "voice.onnx", phase: "failed", state: "failed" }));
      await settle();
    });
    expect(document.querySelector(".boot-cause")?.textContent ?? null).toBe(cause);
    expect(document.querySelector(".tech-details pre")!.textContent).toBe(`${code} error.models.failed\nraw text`);
    // No models folder known (the command failed): no path and no button.
    expect(document.querySelector(".boot-folder")).toBeNull();
    expect(screen.queryByRole("button", { name: "Open models folder" })).toBeNull();
  });

  it("a failed opening of the folder says why; retry clears the failure", async () => {
    const { boot, store } = bootWith({
      models_status: () => [pack("kokoro", "missing")],
      models_download: () => {
        throw { code: "E205", message_key: "error.models.failed", detail: DETAIL };
      },
      ui_environment: () => ({ sandboxed: false, default_output_dir: "", models_dir: MODELS_DIR }),
      ui_open_path: () => {
        throw { code: "E402", message_key: "error.project.not_found", detail: MODELS_DIR };
      },
    });
    mountScreen(store, boot);
    await act(settle);
    await act(settle);
    // Without an event the sentence names the pack.
    expect(document.querySelector(".boot-cause")!.textContent).toBe("Chinese and English voices (Kokoro) could not be downloaded.");
    await act(async () => {
      screen.getByRole("button", { name: "Open models folder" }).click();
      await settle();
    });
    expect(document.querySelector(".boot-open-error")!.textContent).toBe(`${enUS["error.project.not_found"]}: ${MODELS_DIR}`);
    expect(boot.failure.value).toEqual({ code: "E205", detail: DETAIL, pack: "kokoro" });
    act(() => boot.retry());
    expect(boot.failure.value).toBeNull();
  });

  it("offline with the voices in place: says so, lists the files still needed and lets the person in without the language model", async () => {
    const file = (name: string, bytes: number, state: "ready" | "missing") => ({ name, bytes, urls: [`https://models.example/${name}`], state });
    const withFiles = (p: ModelStatusView, files: ReturnType<typeof file>[]) => ({ ...p, dir: `${MODELS_DIR}/${p.id}`, files });
    const kokoroMissing = { current: true };
    const list = () => [
      withFiles(pack("kokoro", kokoroMissing.current ? "missing" : "ready"), [file("voice.onnx", 1000, kokoroMissing.current ? "missing" : "ready")]),
      withFiles({ ...pack("gemma4", "missing", 5 * 1024 ** 3), purpose: "llm" }, [file("model.gguf", 5 * 1024 ** 3, "missing")]),
    ];
    const { boot, store } = bootWith({
      models_status: list,
      models_download: () => {
        throw { code: "E205", message_key: "error.models.offline", detail: "download failed (https://models.example/x): Could not resolve host: models.example" };
      },
    });
    mountScreen(store, boot);
    await act(settle);
    // The voices are missing too: no way in yet; both packs' files are listed with their folders.
    expect(screen.getByText(enUS["error.models.offline"])).toBeTruthy();
    expect(screen.queryByRole("button", { name: enUS["boot.continue"] })).toBeNull();
    const packs = [...document.querySelectorAll<HTMLElement>(".boot-manual-pack")];
    expect(packs.map((p) => p.dataset.pack)).toEqual(["kokoro", "gemma4"]);
    expect(packs[1].querySelector("h3")!.textContent).toBe("Language model (Gemma 4 E4B) · optional");
    expect(packs[1].querySelector(".boot-manual-dir")!.textContent).toBe(`Put these files in: ${MODELS_DIR}/gemma4`);
    expect(packs[1].querySelector(".boot-file-size")!.textContent).toBe("5.00 GiB · missing");
    expect(packs[1].querySelector(".boot-url")!.textContent).toBe("https://models.example/model.gguf");
    // The raw text is kept behind Details, not on the line read.
    const details = document.querySelector<HTMLDetailsElement>(".boot-error .tech-details")!;
    expect(details.open).toBe(false);
    expect(details.querySelector("summary")!.textContent).toBe("Details");
    expect(details.querySelector("pre")!.textContent).toMatch(/Could not resolve host/);
    expect(document.querySelector(".boot-error > p")!.textContent).toBe(enUS["error.models.offline"]);
    // The download's "keep this window open, you'll be asked to retry" is not said after it failed.
    expect(document.body.textContent).not.toContain(enUS["boot.hint"].split("{size}")[1]);

    // The voices placed by hand and checked: the way in comes first; the model is still listed.
    kokoroMissing.current = false;
    act(() => boot.retry());
    await act(settle);
    const go = screen.getByRole("button", { name: enUS["boot.continue"] });
    expect(document.activeElement).toBe(go);
    expect([...document.querySelectorAll<HTMLElement>(".boot-manual-pack")].map((p) => p.dataset.pack)).toEqual(["gemma4"]);
    act(() => go.click());
    expect(boot.phase.value).toBe("ready");
  });

  it("overall is bytes held over bytes total and reads 100 % only when every pack is complete", async () => {
    const big = 6_205_192_467;
    const { transport, boot, store } = bootWith({
      models_status: () => [pack("fonts", "partial", 32_905_100, 1000), pack("gemma4", "ready", big, big)],
      models_download: () => new Promise(() => {}),
    });
    mountScreen(store, boot);
    await act(settle);
    const overall = () => document.querySelector(".boot-overall .boot-row-head")!.textContent!;
    // Checking the bytes already there does not lower what the pack holds.
    await act(async () => transport.emit("models:progress", event("fonts", { phase: "checking", done: 10, total: 32_905_100 })));
    expect(overall()).toBe(`Overall${"5.78 GiB / 5.81 GiB · 99%"}`);
    const fonts = () => document.querySelector(".boot-pack")!.textContent!;
    expect(fonts()).toContain("Verifying files 0%");
    await act(async () => transport.emit("models:progress", event("fonts", { done: 7_568_173, total: 32_905_100 })));
    expect(fonts()).toContain("Downloading 23%");
    expect(overall()).toContain("· 99%");
    await act(async () => transport.emit("models:progress", event("fonts", { phase: "done", state: "ready", done: 32_905_100, total: 32_905_100 })));
    expect(overall()).toContain("· 100%");
    expect(boot.phase.value).not.toBe("error");
  });
});

// The codes and message keys a pack check can fail with, read from the core's mapping, so a new
// one cannot fall back to another's sentence.
function coreRefusals(): { codes: string[]; keys: string[] } {
  const source = readFileSync(resolve(process.cwd(), "../src/commands/models_ui.cpp"), "utf8");
  const body = source.slice(source.indexOf("AppError model_error(const tvrl_models::Error& error) {"));
  const mapping = body.slice(0, body.indexOf("\n}\n"));
  return {
    codes: [...mapping.matchAll(/return "(E\d{3})";/g)].map((m) => m[1]),
    keys: [...new Set([...mapping.matchAll(/"(error\.models\.[a-z_]+)"/g)].map((m) => m[1]))],
  };
}

describe("refusals of a pack check", () => {
  // Not failures of a pack the screen lists: a pack the manifest lacks, and a cancel.
  const WITHOUT_CAUSE = ["E201", "E208"];
  const MODELS_DIR = "/home/u/.local/share/Tavrel/models";
  const mountScreen = (store: ReturnType<typeof bootWith>["store"], boot: ReturnType<typeof bootWith>["boot"]) =>
    render(
      <StoreContext.Provider value={store}>
        <BootProvider boot={boot}>
          <BootScreen />
        </BootProvider>
      </StoreContext.Provider>,
    );

  it("every code the core gives has its cause sentence and every key its text, in every language", () => {
    const { codes, keys } = coreRefusals();
    expect(codes.length).toBeGreaterThanOrEqual(9);
    expect(keys).toContain("error.models.rejected");
    expect(codes.filter((c) => !WITHOUT_CAUSE.includes(c) && !CAUSES[c])).toEqual([]);
    expect(Object.keys(CAUSES).filter((c) => !codes.includes(c))).toEqual([]);
    for (const dict of [enUS, jaJP, zhCN] as Record<string, string>[]) {
      expect([...Object.values(CAUSES), ...keys].filter((k) => !dict[k])).toEqual([]);
    }
  });

  const files = (state: "missing" | "rejected") => [{ name: "NotoSansCJKjp-Regular.otf", bytes: 16_467_736, urls: ["https://models.example/f.otf"], state }];
  it.each([
    {
      language: "en-US", code: "E210", key: "error.models.rejected",
      cause: "NotoSansCJKjp-Regular.otf in the models folder is not the expected file: it is 16,467,736 bytes, the expected file is 16,467,736 bytes, and its checksum differs. It was kept, renamed NotoSansCJKjp-Regular.otf.rejected. Get the file named in the list below (its link and expected checksum are under Details), put it in the folder shown, then choose Retry download.",
      state: "did not match; set aside",
    },
    {
      language: "ja-JP", code: "E210", key: "error.models.rejected",
      cause: "モデルフォルダーの NotoSansCJKjp-Regular.otf は想定のファイルではありません。このファイルは 16,467,736 バイト、想定のファイルは 16,467,736 バイトで、チェックサムも一致しません。ファイルは消さずに NotoSansCJKjp-Regular.otf.rejected という名前に変えてあります。下の一覧にあるファイルを入手し（リンクと想定のチェックサムは「詳細」にあります）、表示されたフォルダーに置いてから「ダウンロードを再試行」を選んでください。",
      state: "一致せず、別名で保管",
    },
  ])("$language $code: the line read names the file, what is wrong and what to do; one instruction for placing files", async ({ language, code, key, cause, state }) => {
    const dict = { "en-US": enUS, "ja-JP": jaJP }[language] as Record<string, string>;
    const listed = { ...pack("fonts", "missing", 16_467_736), dir: `${MODELS_DIR}/fonts`, files: files("missing") };
    const after = { ...listed, files: files("rejected") };
    let failed = false;
    const { transport, boot, store } = bootWith({
      models_status: () => (failed ? [after] : [listed]),
      models_download: () => {
        failed = true;
        transport.emit("models:progress", event("fonts", {
          file: "NotoSansCJKjp-Regular.otf", phase: "failed", state: "failed", done: 0, total: 16_467_736, file_done: 0,
          file_total: 16_467_736, rejected_bytes: 16_467_736, rejected_as: "NotoSansCJKjp-Regular.otf.rejected",
        }));
        throw { code, message_key: key, detail: "raw text" };
      },
      ui_environment: () => ({ sandboxed: false, default_output_dir: "", models_dir: MODELS_DIR }),
    }, language);
    mountScreen(store, boot);
    await act(settle);
    await act(settle);
    expect(document.querySelector(".boot-error > p")!.textContent).toBe(dict[key]);
    expect(document.querySelector(".boot-cause")!.textContent).toBe(cause);
    expect(document.querySelector(".boot-error")!.textContent).not.toContain(dict["boot.cause.checksum"].replace("{file}", "NotoSansCJKjp-Regular.otf"));
    expect(document.querySelector(".boot-error")!.textContent).not.toContain(dict["error.models.offline"]);
    expect(document.querySelector(".boot-file-size")!.textContent).toBe(`15.7 MiB · ${state}`);
    // The list is the one instruction for placing files by hand.
    expect(document.querySelectorAll(".boot-manual").length).toBe(1);
    expect(document.querySelector(".boot-folder")).toBeNull();
    expect(screen.getByRole("button", { name: dict["boot.openFolder"] })).toBeTruthy();
  });
});

describe("the bad-archive screen", () => {
  const MODELS_DIR = "/home/u/.local/share/Tavrel/models";
  const archive = "open_jtalk_dic_utf_8-1.11.tar.gz";
  const files = (names: string[], state: "present" | "missing") =>
    names.map((name) => ({ name, bytes: 1000, urls: [`https://models.example/${name}`], state }));
  const voices = ["0.vvm", "1.vvm", "4.vvm", "8.vvm", "12.vvm"];
  const list = () => [
    { ...pack("fonts", "ready"), purpose: "fonts", dir: `${MODELS_DIR}/fonts`, files: [] },
    { ...pack("kokoro", "ready"), purpose: "tts", dir: `${MODELS_DIR}/kokoro`, files: [] },
    // Six files placed by hand; the archive, checked first, holds the wrong folder.
    { ...pack("voicevox-ja", "partial", 6000, 6000), purpose: "tts-ja", dir: `${MODELS_DIR}/voicevox`, files: files([archive, ...voices], "present") },
    { ...pack("gemma4", "missing", 5000), purpose: "llm", dir: `${MODELS_DIR}/gemma4`, files: files(["model.gguf"], "missing") },
  ];

  it.each([
    ["en-US", enUS],
    ["ja-JP", jaJP],
    ["zh-CN", zhCN],
  ])("says one thing, its cause's own, focuses the way in that helps and lists no file that is not at fault (%s)", async (language, dict) => {
    const { transport, boot, store } = bootWith({
      models_status: list,
      models_download: (a) => {
        if (a.id !== "voicevox-ja") throw { code: "E205", message_key: "error.models.offline", detail: "offline" };
        transport.emit("models:progress", event("voicevox-ja", { file: archive, phase: "failed", state: "failed", done: 6000, total: 6000, file_done: 1000, file_total: 1000 }));
        throw { code: "E211", message_key: "error.models.archive", detail: `${archive} is not the expected archive: it does not contain open_jtalk_dic_utf_8-1.11/` };
      },
      ui_environment: () => ({ sandboxed: false, default_output_dir: "", models_dir: MODELS_DIR }),
    }, language);
    render(
      <StoreContext.Provider value={store}>
        <BootProvider boot={boot}>
          <BootScreen />
        </BootProvider>
      </StoreContext.Provider>,
    );
    await act(settle);
    await act(settle);
    const d = dict as Record<string, string>;
    // No "could not finish" above a cause that says getting it again will not help.
    expect(document.querySelector(".boot-sub")).toBeNull();
    expect(document.body.textContent).not.toContain(d["boot.failed"]);
    expect(document.querySelector(".boot-error > p")!.textContent).toBe(d["error.models.archive"]);
    expect(document.querySelector(".boot-cause")!.textContent).toBe(d["boot.cause.archive"].replace("{file}", archive));
    // Retrying mends nothing: no retry; the way in without the Japanese voice and the model is focused.
    expect(screen.queryByRole("button", { name: d["boot.retry"] })).toBeNull();
    const go = screen.getByRole("button", { name: d["boot.continueOthers"] });
    expect(document.activeElement).toBe(go);
    // Sentences as each language runs them together: English with a blank, Japanese and Chinese without.
    expect(document.querySelector(".boot-continue-hint")!.textContent).toBe(
      [d["boot.continueOthersHint"], d["boot.without.ja"], d["boot.without.llm"]].join(language === "en-US" ? " " : ""),
    );
    // No file to place by hand: none of the six is at fault for placing, and placing mends nothing here.
    expect(document.querySelector(".boot-manual")).toBeNull();
    expect(document.body.textContent).not.toContain(d["boot.fileState.present"]);
    expect(document.querySelector(".boot-folder")).toBeNull();
    act(() => go.click());
    expect(boot.phase.value).toBe("ready");
  });

  it("without a way in, the message itself takes the focus", async () => {
    const { transport, boot, store } = bootWith({
      models_status: () => [{ ...pack("fonts", "missing"), purpose: "fonts" }, { ...pack("voicevox-ja", "partial", 1000, 1000), purpose: "tts-ja" }].reverse(),
      models_download: () => {
        transport.emit("models:progress", event("voicevox-ja", { file: archive, phase: "failed", state: "failed" }));
        throw { code: "E211", message_key: "error.models.archive", detail: "x" };
      },
    });
    render(
      <StoreContext.Provider value={store}>
        <BootProvider boot={boot}>
          <BootScreen />
        </BootProvider>
      </StoreContext.Provider>,
    );
    await act(settle);
    await act(settle);
    expect(screen.queryByRole("button", { name: enUS["boot.continueOthers"] })).toBeNull();
    expect(document.activeElement).toBe(document.querySelector(".boot-error"));
  });

  it("other failures list only the files at fault: missing, cut short or set aside, never those present but not checked", async () => {
    const mixed = [
      { name: "a.bin", bytes: 10, urls: [], state: "present" as const },
      { name: "b.bin", bytes: 10, urls: [], state: "missing" as const },
      { name: "c.bin", bytes: 10, urls: [], state: "partial" as const },
      { name: "d.bin", bytes: 10, urls: [], state: "ready" as const },
      { name: "e.bin", bytes: 10, urls: [], state: "rejected" as const },
    ];
    const { boot, store } = bootWith({
      models_status: () => [{ ...pack("kokoro", "partial", 50, 20), dir: `${MODELS_DIR}/kokoro`, files: mixed }],
      models_download: () => {
        throw { code: "E205", message_key: "error.models.offline", detail: "offline" };
      },
    });
    render(
      <StoreContext.Provider value={store}>
        <BootProvider boot={boot}>
          <BootScreen />
        </BootProvider>
      </StoreContext.Provider>,
    );
    await act(settle);
    await act(settle);
    expect([...document.querySelectorAll(".boot-manual li")].map((li) => (li as HTMLElement).dataset.file)).toEqual(["b.bin", "c.bin", "e.bin"]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: enUS["boot.retry"] }));
  });
});

describe("pack chips", () => {
  const list = [pack("fonts", "ready"), pack("kokoro", "ready"), pack("voicevox-ja", "missing"), pack("gemma4", "ready"), pack("extra_pack", "ready")];
  it.each([
    ["en-US", ["Fonts", "Chinese and English voices", "Japanese voice", "Language model", "extra_pack"], "Japanese voice (VOICEVOX)"],
    ["ja-JP", ["フォント", "中国語・英語の音声", "日本語の音声", "言語モデル", "extra_pack"], "日本語の音声（VOICEVOX）"],
    ["zh-CN", ["字体", "中文和英文语音", "日语语音", "语言模型", "extra_pack"], "日语语音（VOICEVOX）"],
  ])("%s: each pack reads by its name, its tooltip the full name; a pack without one by its id", (language, names, tooltip) => {
    const { store, boot } = bootWith({}, language);
    boot.models.value = list;
    const { container } = render(
      <StoreContext.Provider value={store}>
        <BootContext.Provider value={boot}>
          <PackChips />
        </BootContext.Provider>
      </StoreContext.Provider>,
    );
    expect([...container.querySelectorAll(".chip-id")].map((c) => c.textContent)).toEqual(names);
    expect(container.querySelector('.chip[data-pack="voicevox-ja"]')!.getAttribute("title")).toBe(tooltip);
    expect(container.querySelector('.chip[data-pack="extra_pack"]')!.getAttribute("title")).toBe("extra_pack");
  });
});
