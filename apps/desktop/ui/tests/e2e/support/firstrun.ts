// The core's first run for the transport doubles: models_first_status and models_first_run
// over a test's own models_status and models_download, one run for every page, each change
// told as "models:first_run", as the core does it.
import type { FirstRunView, ModelStatusView } from "../../../src/types";

type Call = (args: Record<string, unknown>) => unknown;

export interface FirstRunIo {
  status: () => unknown;
  download: (id: string) => unknown;
  emit: (event: string, payload: unknown) => void;
}

function record(e: unknown): { code: string; message_key: string; detail: string } {
  if (typeof e === "object" && e !== null && "code" in e && "message_key" in e) {
    const r = e as { code: string; message_key: string; detail?: string };
    return { code: r.code, message_key: r.message_key, detail: r.detail ?? "" };
  }
  return { code: "E000", message_key: "error.unknown", detail: String(e instanceof Error ? e.message : e) };
}

// The two commands' handlers; `view()` is the state as it stands.
export function firstRunCore(io: FirstRunIo): { models_first_status: Call; models_first_run: Call; view: () => FirstRunView } {
  const state: FirstRunView = {
    phase: "idle", run: 0, revision: 0, went_on: false, elapsed_ms: 0, current: null, error: null, error_pack: null,
    models: [], progress: [], set_aside: [],
  };
  let started = 0;
  let running: Promise<FirstRunView> | null = null;

  const view = (): FirstRunView => ({ ...state, elapsed_ms: state.run ? Date.now() - started : 0 });
  const change = (patch: Partial<FirstRunView>) => {
    Object.assign(state, patch);
    state.revision += 1;
    io.emit("models:first_run", view());
  };
  const finish = (error: FirstRunView["error"], pack: string | null) => {
    change({ phase: error ? "error" : "ready", error, error_pack: pack, current: null });
    running = null;
    return view();
  };

  const packs = async (): Promise<FirstRunView> => {
    let list: ModelStatusView[];
    try {
      list = (await io.status()) as ModelStatusView[];
    } catch (e) {
      return finish(record(e), null);
    }
    change({ models: list });
    for (const pack of list) {
      if (pack.state === "ready") continue;
      change({ phase: "downloading", current: pack.id });
      try {
        await io.download(pack.id);
      } catch (e) {
        try {
          state.models = (await io.status()) as ModelStatusView[];
        } catch {
          // the list had before
        }
        return finish(record(e), pack.id);
      }
    }
    try {
      state.models = (await io.status()) as ModelStatusView[];
    } catch (e) {
      return finish(record(e), null);
    }
    return finish(null, null);
  };

  return {
    view,
    models_first_status: () => view(),
    async models_first_run(args) {
      if (args.proceed === true) {
        if (!running && state.phase === "error" && !state.went_on) change({ went_on: true });
        return view();
      }
      if (running) return running;
      if (state.run === 0 || (args.retry === true && state.phase === "error")) {
        started = Date.now();
        change({ phase: "checking", run: state.run + 1, went_on: false, error: null, error_pack: null, current: null, set_aside: [] });
        running = packs();
        return running;
      }
      return view();
    },
  };
}
