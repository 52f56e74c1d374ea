import { afterEach, describe, expect, it, vi } from "vitest";
import { copyText } from "../../src/clipboard";

function setClipboard(writeText: ((t: string) => Promise<void>) | undefined) {
  Object.defineProperty(window.navigator, "clipboard", { value: writeText ? { writeText } : undefined, configurable: true });
}

describe("copy routine", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    { name: "the clipboard interface succeeds", clip: async () => {}, exec: false, want: true, execCalls: 0 },
    { name: "refused, the fallback copies", clip: async () => Promise.reject(new Error("denied")), exec: true, want: true, execCalls: 1 },
    { name: "no clipboard interface, the fallback copies", clip: undefined, exec: true, want: true, execCalls: 1 },
    { name: "both refused", clip: async () => Promise.reject(new Error("denied")), exec: false, want: false, execCalls: 1 },
    { name: "copy command throws", clip: undefined, exec: "throw", want: false, execCalls: 1 },
  ])("$name", async ({ clip, exec, want, execCalls }) => {
    setClipboard(clip as never);
    let seen = "";
    const execCommand = vi.fn(() => {
      seen = (document.activeElement as HTMLTextAreaElement | null)?.value ?? (document.querySelector("textarea") as HTMLTextAreaElement).value;
      if (exec === "throw") throw new Error("no");
      return exec as boolean;
    });
    document.execCommand = execCommand as never;
    expect(await copyText("credit line")).toBe(want);
    expect(execCommand).toHaveBeenCalledTimes(execCalls);
    if (execCalls) expect(seen).toBe("credit line");
    expect(document.querySelectorAll("textarea").length).toBe(0);
  });
});
