// The page's shared contexts: the store, the boot state and the translator of the current locale.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Boot } from "./boot/state";
import { translator, type Translator } from "./i18n";
import type { Store } from "./store";

export const StoreContext = createContext<Store | null>(null);
export const BootContext = createContext<Boot | null>(null);

export function useStore(): Store {
  const store = useContext(StoreContext);
  if (!store) throw new Error("the store is not provided");
  return store;
}

export function useBoot(): Boot {
  const boot = useContext(BootContext);
  if (!boot) throw new Error("the boot state is not provided");
  return boot;
}

// Reading the locale signal here re-renders the component when the locale changes.
export function useT(): Translator {
  return translator(useStore().s.locale.value);
}
