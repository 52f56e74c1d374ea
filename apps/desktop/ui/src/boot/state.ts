// Boot state and its attempts: the live progress of "models:progress" and the run's outcome.
import { batch, signal, type Signal } from "@preact/signals";
import type { Listen } from "../transport";
import type { ModelProgress, ModelStatusView, PackState } from "../types";
import type { BootFailure, BootRuns } from "./run";

export type BootPhase = "checking" | "downloading" | "ready" | "error";

export const PROGRESS_EVENT = "models:progress";

export interface Boot {
  phase: Signal<BootPhase>;
  models: Signal<ModelStatusView[]>;
  progress: Signal<ReadonlyMap<string, ModelProgress>>;
  error: Signal<string | null>;
  // The failure's code, raw detail and pack, beside its message key.
  failure: Signal<BootFailure | null>;
  attempt: Signal<number>;
  // Starts the steps of the current attempt; answers the function that ends it.
  start(): () => void;
  retry(): void;
  // Into the application after a failed run whose packs a video needs are all ready.
  proceed(): void;
}

const PACK_STATES: readonly string[] = ["ready", "partial", "missing"];

export function createBoot(runs: BootRuns, listen: Listen): Boot {
  const phase = signal<BootPhase>("checking");
  const models = signal<ModelStatusView[]>([]);
  const progress = signal<ReadonlyMap<string, ModelProgress>>(new Map());
  const error = signal<string | null>(null);
  const failure = signal<BootFailure | null>(null);
  const attempt = signal(0);

  const onEvent = (event: ModelProgress) => {
    if (!event || typeof event.id !== "string") return;
    batch(() => {
      const next = new Map(progress.peek());
      next.set(event.id, event);
      progress.value = next;
      if (event.state === "downloading" && phase.peek() === "checking") phase.value = "downloading";
      if (PACK_STATES.includes(event.state)) {
        models.value = models.peek().map((m) => (m.id === event.id ? { ...m, state: event.state as PackState } : m));
      }
    });
  };

  const start = () => {
    let ended = false;
    let unsubscribe: (() => void) | null = null;
    runs.statusOnce().then(
      (list) => {
        if (!ended) models.value = list;
      },
      () => {},
    );
    listen<ModelProgress>(PROGRESS_EVENT, (p) => {
      if (!ended) onEvent(p);
    }).then(
      (stop) => {
        if (ended) stop();
        else unsubscribe = stop;
      },
      () => {},
    );
    runs.runOnce().then((result) => {
      if (ended) return;
      batch(() => {
        models.value = result.models;
        if (result.error) {
          error.value = result.error;
          failure.value = result.failure ?? null;
          phase.value = "error";
        } else {
          phase.value = "ready";
        }
      });
    });
    return () => {
      ended = true;
      if (unsubscribe) unsubscribe();
      unsubscribe = null;
    };
  };

  const retry = () => {
    runs.reset();
    batch(() => {
      error.value = null;
      failure.value = null;
      progress.value = new Map();
      phase.value = "checking";
      attempt.value = attempt.peek() + 1;
    });
  };

  const proceed = () => {
    if (phase.peek() === "error" && videoReady(models.peek(), progress.peek())) phase.value = "ready";
  };

  return { phase, models, progress, error, failure, attempt, start, retry, proceed };
}

// Whether the pack is in place: its status or the last event of its download says ready.
export function packReady(pack: ModelStatusView, progress: ReadonlyMap<string, ModelProgress>): boolean {
  return pack.state === "ready" || progress.get(pack.id)?.state === "ready";
}

// A video needs every pack but the language model: without it, narration is read from the
// slide text.
export function videoReady(models: readonly ModelStatusView[], progress: ReadonlyMap<string, ModelProgress>): boolean {
  return models.length > 0 && models.every((p) => p.purpose === "llm" || packReady(p, progress));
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
