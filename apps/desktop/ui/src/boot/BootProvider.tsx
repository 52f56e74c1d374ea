// Holds the boot state for the whole page; one attempt (and one event subscription) at a time.
import type { ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";
import { BootContext } from "../hooks";
import type { Boot } from "./state";

export function BootProvider({ boot, children }: { boot: Boot; children: ComponentChildren }) {
  const attempt = boot.attempt.value;
  useEffect(() => boot.start(), [boot, attempt]);
  return <BootContext.Provider value={boot}>{children}</BootContext.Provider>;
}
