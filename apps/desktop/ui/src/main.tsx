// Page entry: creates the store and the boot state once and mounts the frame.
import { render } from "preact";
import { BootProvider } from "./boot/BootProvider";
import { createBootRuns } from "./boot/run";
import { createBoot } from "./boot/state";
import { Frame } from "./frame/Frame";
import { takeAddress } from "./frame/restart";
import { StoreContext } from "./hooks";
import { guardLeaving } from "./leave";
import { createStore } from "./store";
import { invoke, listen } from "./transport";
import "./styles.css";

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const store = createStore({
  invoke,
  listen,
  storage: localStore(),
  languages: navigator.languages,
  language: navigator.language,
});
guardLeaving(store);
const boot = createBoot(createBootRuns(store.api), listen, store.api);
// Where the page was: its project and slide (a reload, a link, the window after its web process ended).
const address = takeAddress(window.location, window.history);

const root = document.getElementById("root");
if (root) {
  render(
    <StoreContext.Provider value={store}>
      <BootProvider boot={boot}>
        <Frame address={address} />
      </BootProvider>
    </StoreContext.Provider>,
    root,
  );
}
