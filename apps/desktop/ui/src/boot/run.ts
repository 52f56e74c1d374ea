// The first run's calls: the core runs it once for every page it serves and keeps its state,
// so a page asks for the run as it stands, follows it, retries it or goes on.
import type { Api } from "../store/api";
import type { FirstRunView } from "../types";

// What a failed run knows beyond the message key: the record's code and raw detail, and the
// pack whose download failed (null when the failure concerns no pack).
export interface BootFailure {
  code: string;
  detail: string;
  pack: string | null;
}

export interface BootRuns {
  // The first run as it stands; starts nothing.
  state(): Promise<FirstRunView>;
  // Starts the first run when none has run (with `retry`, again after a failure) and answers
  // it once it has ended. A call while another of this page waits answers the same.
  run(retry?: boolean): Promise<FirstRunView>;
  // Tells the core the person went on after a failed run.
  proceed(): Promise<FirstRunView>;
}

type ModelsApi = Pick<Api, "models_first_status" | "models_first_run">;

export function createBootRuns(api: ModelsApi): BootRuns {
  let waiting: Promise<FirstRunView> | null = null;
  return {
    state: () => api.models_first_status({}),
    run(retry = false) {
      if (waiting && !retry) return waiting;
      const call = api.models_first_run(retry ? { retry: true } : {});
      const held = call.finally(() => {
        if (waiting === held) waiting = null;
      });
      waiting = held;
      return held;
    },
    proceed: () => api.models_first_run({ proceed: true }),
  };
}
