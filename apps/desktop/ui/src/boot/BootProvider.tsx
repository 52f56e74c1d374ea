// Holds the boot state for the whole page: one subscription and one following of the first run.
import type { ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";
import { BootContext } from "../hooks";
import type { Boot } from "./state";

export function BootProvider({ boot, children }: { boot: Boot; children: ComponentChildren }) {
  useEffect(() => boot.start(), [boot]);
  return <BootContext.Provider value={boot}>{children}</BootContext.Provider>;
}
