import { act, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BootProvider } from "../../src/boot/BootProvider";
import { BootScreen } from "../../src/boot/BootScreen";
import { byteText, percent, timeText } from "../../src/boot/format";
import { createBootRuns } from "../../src/boot/run";
import { activePack, createBoot, StallWatch } from "../../src/boot/state";
import { StoreContext } from "../../src/hooks";
import { createStore } from "../../src/store";
import type { ModelProgress, ModelStatusView } from "../../src/types";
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
  ])("percent(%d, %d) = %d", (part, whole, want) => expect(percent(part, whole)).toBe(want));

  it.each([
    [512, "512 B"], [1536, "1.5 KB"], [2097152, "2.0 MB"], [6710886400, "6.25 GB"], [1048575, "1024.0 KB"],
    [NaN, "0 B"], [-5, "0 B"], [Infinity, "0 B"], [1023, "1023 B"], [3 * 1024 ** 4, "3.00 TB"], [5 * 1024 ** 5, "5120.00 TB"],
  ])("byteText(%d) = %s", (bytes, want) => expect(byteText(bytes)).toBe(want));

  it.each([
    [7, "0:07"], [750, "12:30"], [75, "1:15"], [59.5, "1:00"], [59.4, "0:59"], [-3, "0:00"], [3600, "60:00"],
  ])("timeText(%d) = %s", (secs, want) => expect(timeText(secs)).toBe(want));
});

function bootWith(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
  const transport = scriptedTransport(handlers);
  const store = createStore({ invoke: transport.invoke, listen: transport.listen, storage: memoryStorage(), languages: ["en-US"] });
  const runs = createBootRuns(store.api);
  const boot = createBoot(runs, transport.listen);
  return { transport, store, runs, boot };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

describe("boot run and provider", () => {
  it("all packs ready: two status calls, no download, never downloading", async () => {
    const ready = [pack("fonts", "ready"), pack("kokoro", "ready")];
    const { transport, boot } = bootWith({ models_status: () => ready });
    const phases: string[] = [];
    boot.phase.subscribe((p) => phases.push(p));
    boot.start();
    await settle();
    expect(transport.calls.map((c) => c.cmd)).toEqual(["models_status", "models_status"]);
    expect(boot.phase.value).toBe("ready");
    expect(phases).toEqual(["checking", "ready"]);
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

  it("a failed download ends with its key and the first call's models", async () => {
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

  it("a failed status call is ignored by the provider and the run decides; retry downloads only what is still missing", async () => {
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
    let end = boot.start();
    await settle();
    expect(boot.phase.value).toBe("error");
    expect(boot.error.value).toBe("error.unknown");
    expect(boot.models.value).toEqual([]);

    statusFails = false;
    end();
    boot.retry();
    expect(boot.phase.value).toBe("checking");
    expect(boot.error.value).toBeNull();
    end = boot.start();
    await settle();
    expect(boot.error.value).toBe("error.models.failed");
    expect(boot.models.value.map((p) => p.state)).toEqual(["missing", "missing"]);

    kokoroFails = false;
    transport.calls.length = 0;
    end();
    boot.retry();
    boot.start();
    await settle();
    expect(boot.phase.value).toBe("ready");
    expect(transport.calls.filter((c) => c.cmd === "models_download").map((c) => c.args)).toEqual([{ id: "kokoro" }]);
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
      "512 B / 1.5 KB · 1.0 MB / 2.0 MB · 1.5 KB/s · 1:15 left · 0:00 elapsed",
    );
    expect(document.querySelector(".boot-figures")!.getAttribute("aria-live")).toBeNull();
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
});
