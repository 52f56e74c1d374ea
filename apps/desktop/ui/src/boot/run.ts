// The boot run: check the packs, download the missing ones in order, check again.
// Memoised once per page so that a screen set up twice starts one download.
import { normalizeError } from "../errors";
import type { Api } from "../store/api";
import type { ModelStatusView } from "../types";

export interface BootResult {
  models: ModelStatusView[];
  error: string | null;
}

export interface BootRuns {
  statusOnce(): Promise<ModelStatusView[]>;
  runOnce(): Promise<BootResult>;
  reset(): void;
}

type ModelsApi = Pick<Api, "models_status" | "models_download">;

export async function bootRun(api: ModelsApi, statusOnce: () => Promise<ModelStatusView[]>): Promise<BootResult> {
  let first: ModelStatusView[] = [];
  try {
    first = await statusOnce();
    for (const pack of first) {
      if (pack.state === "ready") continue;
      await api.models_download({ id: pack.id });
    }
    const models = await api.models_status({});
    return { models, error: null };
  } catch (e) {
    return { models: first, error: normalizeError(e).message_key };
  }
}

export function createBootRuns(api: ModelsApi): BootRuns {
  let status: Promise<ModelStatusView[]> | null = null;
  let whole: Promise<BootResult> | null = null;
  const statusOnce = () => (status ??= api.models_status({}));
  return {
    statusOnce,
    runOnce: () => (whole ??= bootRun(api, statusOnce)),
    reset() {
      status = null;
      whole = null;
    },
  };
}
