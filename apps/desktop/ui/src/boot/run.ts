// The boot run: check the packs, download the missing ones in order, check again.
// Memoised once per page so that a screen set up twice starts one download.
import { normalizeError } from "../errors";
import type { Api } from "../store/api";
import type { ModelStatusView } from "../types";

// What a failed run knows beyond the message key: the record's code and raw detail, and the
// pack whose download failed (null when the status call failed).
export interface BootFailure {
  code: string;
  detail: string;
  pack: string | null;
}

export interface BootResult {
  models: ModelStatusView[];
  error: string | null;
  failure?: BootFailure | null;
}

export interface BootRuns {
  statusOnce(): Promise<ModelStatusView[]>;
  runOnce(): Promise<BootResult>;
  reset(): void;
}

type ModelsApi = Pick<Api, "models_status" | "models_download">;

export async function bootRun(api: ModelsApi, statusOnce: () => Promise<ModelStatusView[]>): Promise<BootResult> {
  let first: ModelStatusView[] = [];
  let current: string | null = null;
  try {
    first = await statusOnce();
    for (const pack of first) {
      if (pack.state === "ready") continue;
      current = pack.id;
      await api.models_download({ id: pack.id });
      current = null;
    }
    const models = await api.models_status({});
    return { models, error: null, failure: null };
  } catch (e) {
    const record = normalizeError(e);
    // What the packs hold now: the run may have checked or fetched some before it failed.
    const models = first.length ? await api.models_status({}).catch(() => first) : first;
    return {
      models,
      error: record.message_key,
      failure: { code: record.code, detail: record.detail ?? "", pack: current },
    };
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
