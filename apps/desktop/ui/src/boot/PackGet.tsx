// Where a missing pack stops something (the language model for a draft or a translation, the
// Japanese voice for Japanese narration): a control that downloads it, its progress, why the
// download failed, and the folder and file names to place by hand instead.
import { useContext, useEffect, useRef } from "preact/hooks";
import { BootContext, useBoot, useStore, useT } from "../hooks";
import type { ModelStatusView } from "../types";
import { byteText, percent } from "./format";
import { PackFailure } from "./PackFailure";
import { ManualPack } from "./PackHelp";
import { packReady } from "./state";
import { BEYOND_RETRY, eventFailure, failureCause, filesAtFault, packName, phaseLabel } from "./words";
import "./packs.css";

// Reasons of a text draft that a download of the language model's pack mends.
export const MODEL_NOT_THERE: readonly string[] = [
  "error.llm.model_not_installed", "error.llm.model_missing", "error.llm.projector_missing",
];

// Reasons of a voicing that a download of the Japanese voice's pack mends while it is not in place.
export const SPEECH_NOT_THERE: readonly string[] = ["error.models.missing", "error.tts.failed"];

// The pack of this purpose, as the core lists it; null before the list is known (or on a page
// without the boot state).
function usePack(purpose: string): ModelStatusView | null {
  const boot = useContext(BootContext);
  return boot?.models.value.find((p) => p.purpose === purpose) ?? null;
}

function useMissing(pack: ModelStatusView | null): boolean {
  const boot = useContext(BootContext);
  return boot !== null && pack !== null && !packReady(pack, boot.progress.value);
}

// The language model's pack.
export function useLlmPack(): ModelStatusView | null {
  return usePack("llm");
}

// Whether the language model's pack is not in place (so a draft or a translation waits for it).
export function useLlmMissing(): boolean {
  return useMissing(useLlmPack());
}

// The Japanese voice's pack while it is not in place (Japanese narration is then not voiced); else null.
export function useJaVoiceMissing(): ModelStatusView | null {
  const pack = usePack("tts-ja");
  return useMissing(pack) ? pack : null;
}

// Where Japanese narration is asked for while the Japanese voice is not in place: what that
// means and its download. Nothing once it is in place, when the voices are asked for again.
export function JaVoiceGet({ compact = false }: { compact?: boolean }) {
  const t = useT();
  const store = useStore();
  const pack = useJaVoiceMissing();
  const missing = pack !== null;
  const was = useRef(missing);
  useEffect(() => {
    if (was.current && !missing) void store.loadVoiceCatalog();
    was.current = missing;
  }, [missing]);
  if (!pack) return null;
  return (
    <div class="ja-voice-get">
      <p class="warning">{t("boot.without.ja")}</p>
      <PackGet id={pack.id} compact={compact} />
    </div>
  );
}

export function PackGet({ id, compact = false }: { id: string; compact?: boolean }) {
  const t = useT();
  const boot = useBoot();
  useEffect(() => boot.watch(id), [boot, id]);
  const pack = boot.models.value.find((p) => p.id === id);
  if (!pack) return null;
  const progress = boot.progress.value;
  const event = progress.get(id);
  const name = packName(t, id);
  if (packReady(pack, progress)) {
    return (
      <div class="pack-get ready" data-pack={id} role="status">
        {t("pack.get.ready", { pack: name })}
      </div>
    );
  }
  const running = boot.downloads.value.has(id) || event?.state === "downloading";
  const failed = running ? null : eventFailure(event);
  // A failure no download mends (an archive that is not the expected one) offers none.
  const beyondRetry = failed !== null && BEYOND_RETRY.includes(failed.failure.code);
  const cause = failed ? failureCause(t, failed.failure, event) : null;
  const left = Math.max(0, pack.bytes_total - pack.bytes_present);
  const fault = filesAtFault(pack);
  const done = event && event.state === "downloading" ? event.done : pack.bytes_present;
  const total = event && event.total > 0 ? event.total : pack.bytes_total;

  return (
    <div class={compact ? "pack-get compact" : "pack-get"} data-pack={id} role="group" aria-label={t("pack.get.label", { pack: name })}>
      {running ? (
        <div class="pack-get-progress">
          <div class="boot-row-head">
            <span class="pack-get-step" aria-live="polite">
              {phaseLabel(t, event?.state === "downloading" ? event.phase : "checking")} · {name}
            </span>
            <span>{percent(done, total)}%</span>
          </div>
          <progress value={done} max={Math.max(1, total)} aria-label={t("pack.get.label", { pack: name })} />
          <span class="pack-get-figures">
            {byteText(done)} / {byteText(total)}
            {event && event.bytes_per_sec > 0 ? ` · ${t("boot.speed", { rate: byteText(event.bytes_per_sec) })}` : ""}
          </span>
        </div>
      ) : beyondRetry ? null : (
        <button type="button" onClick={() => void boot.download(id)}>
          {/* "Retry download", as the causes' sentences name it. */}
          {failed ? t("boot.retry") : t("pack.get.download", { pack: name, size: byteText(left) })}
        </button>
      )}
      {failed && (
        <div class="pack-get-failed warning" role="alert">
          <PackFailure name={name} code={failed.failure.code} messageKey={failed.message_key}
                       detail={failed.failure.detail} cause={cause} />
        </div>
      )}
      {fault.length > 0 && compact && pack.dir && (
        <p class="pack-get-hand">
          {t("pack.get.handShort", { files: fault.map((f) => f.name).join(", ") })} <code>{pack.dir}</code>
        </p>
      )}
      {fault.length > 0 && !compact && (
        <div class="pack-get-manual">
          <p class="pack-get-hand">{t("pack.get.hand")}</p>
          <ManualPack pack={pack} heading={false} />
        </div>
      )}
    </div>
  );
}
