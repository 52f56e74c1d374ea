// The source view's place in the workspace: its code is fetched by one dynamic import on the
// first opening; "status.loading" shows until it has arrived.
import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { useStore, useT } from "../hooks";

type SourceModule = { SourceView: FunctionComponent };

let loaded: SourceModule | null = null;
let loading: Promise<SourceModule> | null = null;

function loadSource(): Promise<SourceModule> {
  if (!loading) {
    loading = import("../source").then(
      (m) => (loaded = m),
      (e) => {
        loading = null; // the next opening tries again
        throw e;
      },
    );
  }
  return loading;
}

export function SourceSlot() {
  const t = useT();
  const store = useStore();
  const [mod, setMod] = useState<SourceModule | null>(loaded);
  useEffect(() => {
    if (mod) return;
    let live = true;
    loadSource().then(
      (m) => live && setMod(m),
      (e) => live && store.fail(e),
    );
    return () => {
      live = false;
    };
  }, []);
  if (!mod) return <p class="loading">{t("status.loading")}</p>;
  return <mod.SourceView />;
}
