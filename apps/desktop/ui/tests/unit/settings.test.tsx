import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { StoreContext } from "../../src/hooks";
import { oneDecimal, SettingsPage } from "../../src/settings/SettingsPage";
import { createStore } from "../../src/store";
import { flush, memoryStorage, scriptedTransport } from "./support";

const about = { version: "1.1.0", voicevox: [{ name: "A", credit: "VOICEVOX:A", terms_url: "https://x" }], components: [{ name: "c", license: "MIT", url: "u" }], licenses_dir: null };

function mount(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
  const tr = scriptedTransport(handlers);
  const store = createStore({ invoke: tr.invoke, listen: tr.listen, storage: memoryStorage(), languages: ["en-US"] });
  const toasts: string[] = [];
  render(
    <StoreContext.Provider value={store}>
      <SettingsPage onToast={(t) => toasts.push(t)} onClose={() => {}} />
    </StoreContext.Provider>,
  );
  return { tr, toasts };
}

describe("settings", () => {
  it.each([[12.345, "12.3"], [3.5, "3.5"], [0.05, "0.1"], [2, "2.0"]])("benchmark %d reads %s", (n, want) => expect(oneDecimal(n)).toBe(want));

  it("only the credits tab when supported is false; no licences button without a folder", async () => {
    mount({ llm_backend_status: () => ({ supported: false, preference: "auto", devices: [], benchmark: null, session_cpu_only: false }), about_view: () => about, update_check: () => { throw "E703"; } });
    await flush();
    await flush();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Credits & licenses"]);
    expect(screen.getByRole("tab").getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("Tavrel version 1.1.0")).toBeTruthy();
    expect(screen.queryByText("Open full license texts")).toBeNull();
    expect(screen.queryByText("Check for updates")).toBeNull();
  });

  it("a check without a newer version toasts up to date and keeps the check button", async () => {
    const { toasts, tr } = mount({ llm_backend_status: () => { throw "x"; }, about_view: () => ({ ...about, licenses_dir: "/lic" }), update_check: () => ({ supported: true, current: "1.1.0", version: null, notes: "" }) });
    await flush();
    await flush();
    fireEvent.click(screen.getByText("Check for updates"));
    await flush();
    expect(toasts).toEqual(["You have the latest version"]);
    expect(screen.getByText("Check for updates")).toBeTruthy();
    fireEvent.click(screen.getByText("Open full license texts"));
    await flush();
    expect(tr.calls.find((c) => c.cmd === "ui_open_path")?.args).toEqual({ path: "/lic", reveal: false });
  });

  it("device tab when supported: a choice sends the preference; benchmark with one decimal", async () => {
    const device = { supported: true, preference: "auto", devices: [{ id: "g", name: "GPU X", discrete: true }], benchmark: { device: "GPU X", cpu_secs: 12.345, gpu_secs: 3.5 }, session_cpu_only: true };
    const { tr, toasts } = mount({ llm_backend_status: () => device, llm_backend_set: (a) => ({ ...device, preference: a.preference }), about_view: () => about, update_check: () => ({ supported: false }) });
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "AI device" }));
    expect(screen.getByText("Benchmark (GPU X): CPU 12.3 s, GPU 3.5 s")).toBeTruthy();
    expect(screen.getByText(/failed to start in this session/)).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Device for the on-device AI"), { target: { value: "cpu" } });
    await flush();
    expect(tr.calls.find((c) => c.cmd === "llm_backend_set")?.args).toEqual({ preference: "cpu", rebench: false });
    expect(toasts).toEqual(["Saved"]);
    vi.restoreAllMocks();
  });
});
