// The slide's voice: per-slide choice, an audition played at once, and "apply to all".
import { useState } from "preact/hooks";
import { normalizeError } from "../errors";
import { useStore, useT } from "../hooks";
import { Field } from "./Field";
import { voiceName } from "./voiceName";
import type { Translator } from "../i18n";
import type { VoiceCatalog } from "../types";

export interface VoiceValues {
  override: string;
  deck: string;
  deckLabel: string;
  effective: string;
}

export function voiceValues(t: Translator, catalog: VoiceCatalog, slide: number): VoiceValues {
  const override = catalog.overrides?.[String(slide)] ?? "";
  const deck = catalog.current || catalog.auto;
  const option = catalog.options.find((o) => o.id === deck);
  const deckLabel = option ? voiceName(t, option) : deck;
  return { override, deck, deckLabel, effective: override || deck };
}

export function VoiceSection({ slide, catalog, lang, onToast }: { slide: number; catalog: VoiceCatalog; lang: string; onToast: (text: string) => void }) {
  const t = useT();
  const store = useStore();
  const busy = store.s.busy.value;
  const [auditioning, setAuditioning] = useState(false);
  const [audio, setAudio] = useState<{ url: string; serial: number } | null>(null);
  const [confirm, setConfirm] = useState(false);
  const v = voiceValues(t, catalog, slide);

  const audition = async () => {
    setAuditioning(true);
    try {
      const answer = (await store.api.voice_audition({ project_id: store.pid.project_id, lang, voice_id: v.effective, slide })) as {
        audio_url?: string;
      };
      setAudio(answer.audio_url ? { url: answer.audio_url, serial: (audio?.serial ?? 0) + 1 } : null);
    } catch (e) {
      onToast(t.dyn(normalizeError(e).message_key));
    } finally {
      setAuditioning(false);
    }
  };

  const applyAll = async () => {
    setConfirm(false);
    if (await store.setVoiceAll(v.override || catalog.current, lang)) onToast(t("voice.appliedAll"));
  };

  return (
    <section class="voice">
      <div class="row">
        <Field id={`voice-${slide}`} label={t("voice.slideLabel")}>
          <select id={`voice-${slide}`} value={v.override} disabled={busy}
                  onChange={(e) => void store.setVoice((e.currentTarget as HTMLSelectElement).value, lang, slide)}>
            <option value="">{t("voice.followDeck", { voice: v.deckLabel })}</option>
            {catalog.options.map((o) => (
              <option key={o.id} value={o.id}>
                {voiceName(t, o)}
              </option>
            ))}
          </select>
        </Field>
        <button type="button" disabled={busy || auditioning} onClick={() => void audition()}>
          {auditioning ? (
            <>
              <span class="spinner" aria-hidden="true" /> {t("voice.auditioning")}
            </>
          ) : (
            t("voice.audition")
          )}
        </button>
        {!confirm ? (
          <button type="button" disabled={busy} onClick={() => setConfirm(true)}>
            {t("voice.applyAll")}
          </button>
        ) : (
          <span class="confirm warning">
            {t("voice.confirmAll")}{" "}
            <button type="button" disabled={busy} onClick={() => void applyAll()}>
              {t("action.apply")}
            </button>
            <button type="button" disabled={busy} onClick={() => setConfirm(false)}>
              {t("action.cancel")}
            </button>
          </span>
        )}
      </div>
      {audio && <audio key={audio.serial} class="audition" src={audio.url} controls autoPlay />}
    </section>
  );
}
