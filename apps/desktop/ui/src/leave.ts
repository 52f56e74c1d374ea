// What the page does when it is hidden, reloaded or closed: narration drafts are saved at once
// (the autosave's delay may not come again), and an unsaved source-view draft makes the
// browser, or the desktop window, ask before the page goes.
import { onWindowClose } from "@shell/tavrel-shell.js";
import { hasSourceDraft, type State } from "./store/context";

export interface Leaving {
  get(): Pick<State, "mdDraft" | "yamlDraft">;
  flushDrafts(): Promise<void>;
}

// Installs the page's handlers; answers a function that removes them.
export function guardLeaving(store: Leaving, target: Window = window): () => void {
  const flush = () => void store.flushDrafts();
  const onVisibility = () => {
    if (target.document.visibilityState === "hidden") flush();
  };
  const onBeforeUnload = (e: BeforeUnloadEvent) => {
    if (!hasSourceDraft(store.get())) return;
    e.preventDefault();
    e.returnValue = "";
  };
  target.document.addEventListener("visibilitychange", onVisibility);
  target.addEventListener("pagehide", flush);
  target.addEventListener("beforeunload", onBeforeUnload);
  const offClose = onWindowClose(() => store.flushDrafts());
  return () => {
    target.document.removeEventListener("visibilitychange", onVisibility);
    target.removeEventListener("pagehide", flush);
    target.removeEventListener("beforeunload", onBeforeUnload);
    offClose();
  };
}
