// Boot state: the core's first run as it stands, the live progress of "models:progress", and
// the downloads a person starts later from a control where a missing pack stops something.
import { batch, signal, type Signal } from "@preact/signals";
import { normalizeError, type ErrorRecord } from "../errors";
import type { Api } from "../store/api";
import type { Listen } from "../transport";
import type { FirstRunView, ModelProgress, ModelStatusView, PackState, SetAsideView } from "../types";
import type { BootFailure, BootRuns } from "./run";

export type BootPhase = "checking" | "downloading" | "ready" | "error";

export const PROGRESS_EVENT = "models:progress";
export const FIRST_RUN_EVENT = "models:first_run";

// A download that failed while the page showed the frame and no control of that pack was on
// screen: told once, in words, beside the pack chips.
export interface PackNotice {
  id: string;
  error: ErrorRecord;
}

export interface Boot {
  phase: Signal<BootPhase>;
  models: Signal<ModelStatusView[]>;
  progress: Signal<ReadonlyMap<string, ModelProgress>>;
  error: Signal<string | null>;
  // The failure's code, raw detail and pack, beside its message key.
  failure: Signal<BootFailure | null>;
  // When the run began, on this page's clock.
  startedAt: Signal<number>;
  // What downloads found in the pack folders and moved aside, until the person closes it.
  setAside: Signal<SetAsideView[]>;
  notices: Signal<PackNotice[]>;
  // Packs whose download this page asked for and has not been answered.
  downloads: Signal<ReadonlySet<string>>;
  // Subscribes and follows the first run; answers the function that ends that.
  start(): () => void;
  retry(): void;
  // Into the application after a failed run whose packs a video needs are all ready.
  proceed(): void;
  // Downloads one pack (a missing language model, say) while the page goes on.
  download(id: string): Promise<void>;
  // A control that shows the pack's download is on screen until the answered function is called.
  watch(id: string): () => void;
  dismissSetAside(): void;
  dismissNotice(id: string): void;
}

const PACK_STATES: readonly string[] = ["ready", "partial", "missing"];
const FINAL_PHASES: readonly string[] = ["done", "cancelled", "failed"];

type PackApi = Pick<Api, "models_download" | "models_status">;

function sameAside(a: SetAsideView, b: SetAsideView): boolean {
  return a.pack === b.pack && a.name === b.name && a.aside === b.aside;
}

export function createBoot(runs: BootRuns, listen: Listen, api?: PackApi): Boot {
  const phase = signal<BootPhase>("checking");
  const models = signal<ModelStatusView[]>([]);
  const progress = signal<ReadonlyMap<string, ModelProgress>>(new Map());
  const error = signal<string | null>(null);
  const failure = signal<BootFailure | null>(null);
  const startedAt = signal(Date.now());
  const setAside = signal<SetAsideView[]>([]);
  const notices = signal<PackNotice[]>([]);
  const downloads = signal<ReadonlySet<string>>(new Set());

  let revision = -1;
  let run = -1;
  let following = false;
  const dismissed: SetAsideView[] = [];
  // Packs with an event heard live: a state answered later may be older for them.
  const heard = new Set<string>();
  const watched = new Map<string, number>();

  const tellAside = (entries: readonly SetAsideView[] | undefined) => {
    if (!entries?.length) return;
    const held = setAside.peek();
    const add = entries.filter((e) => !held.some((h) => sameAside(h, e)) && !dismissed.some((d) => sameAside(d, e)));
    if (add.length) setAside.value = [...held, ...add];
  };

  const setPackState = (id: string, state: string) => {
    if (!PACK_STATES.includes(state)) return;
    models.value = models.peek().map((m) => (m.id === id ? { ...m, state: state as PackState } : m));
  };

  const onEvent = (event: ModelProgress) => {
    if (!event || typeof event.id !== "string") return;
    batch(() => {
      heard.add(event.id);
      const next = new Map(progress.peek());
      next.set(event.id, event);
      progress.value = next;
      if (event.state === "downloading" && phase.peek() === "checking") phase.value = "downloading";
      setPackState(event.id, event.state);
      if (FINAL_PHASES.includes(event.phase)) tellAside(event.set_aside);
      // A failure nobody is looking at is told once, in words.
      if (event.phase === "failed" && phase.peek() === "ready" && !(watched.get(event.id) ?? 0)) {
        const record = event.error ?? { code: "E000", message_key: "error.models.failed" };
        notices.value = [...notices.peek().filter((n) => n.id !== event.id), { id: event.id, error: record }];
      }
    });
  };

  const fail = (e: unknown) => {
    const record = normalizeError(e);
    batch(() => {
      if (phase.peek() === "ready") return;
      error.value = record.message_key;
      failure.value = { code: record.code, detail: record.detail ?? "", pack: null };
      phase.value = "error";
    });
  };

  const follow = (retry = false) => {
    following = true;
    runs.run(retry).then(
      (view) => {
        following = false;
        apply(view);
      },
      (e: unknown) => {
        following = false;
        fail(e);
      },
    );
  };

  // A state of the first run, applied when it is newer than the last one applied.
  const apply = (view: FirstRunView | null | undefined) => {
    if (!view || typeof view.revision !== "number" || view.revision <= revision) return;
    revision = view.revision;
    const running = view.phase === "idle" || view.phase === "checking" || view.phase === "downloading";
    batch(() => {
      // A new run (a retry on this page or another): the events of the one before are over.
      if (view.run > run) {
        if (run >= 0) {
          heard.clear();
          progress.value = new Map();
        }
        run = view.run;
      }
      if (Array.isArray(view.models) && view.models.length) models.value = view.models;
      const next = new Map(progress.peek());
      for (const p of view.progress ?? []) if (!heard.has(p.id)) next.set(p.id, p);
      progress.value = next;
      startedAt.value = Date.now() - Math.max(0, view.elapsed_ms ?? 0);
      tellAside(view.set_aside);
      // Once in the frame, a page stays there.
      if (phase.peek() === "ready") return;
      if (view.phase === "ready" || (view.phase === "error" && view.went_on)) {
        error.value = null;
        failure.value = null;
        phase.value = "ready";
      } else if (view.phase === "error") {
        const record = view.error ?? { code: "E000", message_key: "error.unknown" };
        error.value = record.message_key;
        failure.value = { code: record.code, detail: record.detail ?? "", pack: view.error_pack ?? null };
        phase.value = "error";
      } else {
        error.value = null;
        failure.value = null;
        phase.value = view.phase === "downloading" ? "downloading" : "checking";
      }
    });
    if (running && !following) follow();
  };

  const start = () => {
    let ended = false;
    const stops: (() => void)[] = [];
    const subscribe = <T>(name: string, handler: (payload: T) => void) =>
      listen<T>(name, (payload) => {
        if (!ended) handler(payload);
      }).then(
        (stop) => {
          if (ended) stop();
          else stops.push(stop);
        },
        () => {},
      );
    // Subscribed first, so nothing said after the state is answered is missed.
    void Promise.all([subscribe<ModelProgress>(PROGRESS_EVENT, onEvent), subscribe<FirstRunView>(FIRST_RUN_EVENT, apply)]).then(() => {
      if (ended) return;
      runs.state().then(
        (view) => {
          if (!ended) apply(view);
        },
        () => {
          if (!ended && !following) follow();
        },
      );
    });
    return () => {
      ended = true;
      for (const stop of stops.splice(0)) stop();
    };
  };

  const retry = () => {
    batch(() => {
      error.value = null;
      failure.value = null;
      heard.clear();
      progress.value = new Map();
      phase.value = "checking";
      startedAt.value = Date.now();
    });
    follow(true);
  };

  const proceed = () => {
    if (phase.peek() !== "error" || !videoReady(models.peek(), progress.peek())) return;
    phase.value = "ready";
    runs.proceed().then(apply, () => {});
  };

  const refresh = async () => {
    if (!api) return;
    try {
      const list = await api.models_status({});
      if (Array.isArray(list) && list.length) models.value = list;
    } catch {
      // The chips keep what they showed.
    }
  };

  const download = async (id: string) => {
    if (!api || downloads.peek().has(id)) return;
    downloads.value = new Set([...downloads.peek(), id]);
    try {
      const view = await api.models_download({ id });
      setPackState(id, view.state);
      tellAside(view.set_aside);
    } catch (e) {
      // Without its final event (no subscription), the answer says why.
      const held = progress.peek().get(id);
      if (held?.phase !== "failed") {
        const record = normalizeError(e);
        const next = new Map(progress.peek());
        next.set(id, {
          id, file: "", phase: "failed", done: held?.done ?? 0, total: held?.total ?? 0, file_done: 0, file_total: 0,
          bytes_per_sec: 0, eta_secs: null, state: "failed", error: { code: record.code, message_key: record.message_key, detail: record.detail },
        });
        progress.value = next;
      }
    } finally {
      const left = new Set(downloads.peek());
      left.delete(id);
      downloads.value = left;
      await refresh();
    }
  };

  const watch = (id: string) => {
    watched.set(id, (watched.get(id) ?? 0) + 1);
    return () => watched.set(id, Math.max(0, (watched.get(id) ?? 1) - 1));
  };

  const dismissSetAside = () => {
    dismissed.push(...setAside.peek());
    setAside.value = [];
  };

  const dismissNotice = (id: string) => {
    notices.value = notices.peek().filter((n) => n.id !== id);
  };

  return {
    phase, models, progress, error, failure, startedAt, setAside, notices, downloads,
    start, retry, proceed, download, watch, dismissSetAside, dismissNotice,
  };
}

// Whether the pack is in place: its status or the last event of its download says ready.
export function packReady(pack: ModelStatusView, progress: ReadonlyMap<string, ModelProgress>): boolean {
  return pack.state === "ready" || progress.get(pack.id)?.state === "ready";
}

// Whether the application can go on without the pack: the language model (narration is then
// read from the slide text) and the Japanese voice (Japanese narration is then not voiced). Each
// is offered for download where it is asked for later.
export function canGoWithout(pack: Pick<ModelStatusView, "purpose">): boolean {
  return pack.purpose === "llm" || pack.purpose === "tts-ja";
}

// A video needs every pack the application cannot go without.
export function videoReady(models: readonly ModelStatusView[], progress: ReadonlyMap<string, ModelProgress>): boolean {
  return models.length > 0 && models.every((p) => canGoWithout(p) || packReady(p, progress));
}

// The pack the screen follows: the first listed pack still at work, else the first pack an
// event reports downloading; null when none.
export function activePack(
  models: readonly ModelStatusView[],
  progress: ReadonlyMap<string, ModelProgress>,
): string | null {
  for (const pack of models) {
    const event = progress.get(pack.id);
    if (event ? event.state !== "ready" && event.phase !== "done" : pack.state !== "ready") return pack.id;
  }
  for (const [id, event] of progress) {
    if (event.state === "downloading" && event.phase !== "done") return id;
  }
  return null;
}

export const STALL_MS = 5000;

// Remembers when the active event's `done` last changed; stalled after more than
// STALL_MS without a change while downloading.
export class StallWatch {
  private done: number | null = null;
  private changedAt = 0;

  update(event: ModelProgress | null, now: number): boolean {
    if (!event) {
      this.done = null;
      return false;
    }
    if (this.done !== event.done) {
      this.done = event.done;
      this.changedAt = now;
    }
    return event.phase === "downloading" && now - this.changedAt > STALL_MS;
  }
}
