// The plan dialog: what adding or translating a language would take, and the buttons that
// add it with or without on-device translation or start translating the rest.
import { useEffect, useState } from "preact/hooks";
import { JaVoiceGet, PackGet, useLlmMissing, useLlmPack } from "../boot/PackGet";
import { useStore, useT } from "../hooks";
import type { TranslationPlan } from "../types";
import { Dialog } from "./Dialog";
import { estimateText, langName, planSize, say } from "./text";

export function PlanDialog({ lang, mode, onClose }: { lang: string; mode: "add" | "translate"; onClose: () => void }) {
  const t = useT();
  const store = useStore();
  const busy = store.s.busy.value;
  const [plan, setPlan] = useState<TranslationPlan | null>(null);
  const name = langName(t, lang);
  const llm = useLlmPack();
  const llmMissing = useLlmMissing();

  // Asked again once the language model's pack is in place while the dialog is open.
  useEffect(() => {
    let live = true;
    void store.translationPlan(lang).then((p) => {
      if (!live) return;
      if (p) setPlan(p);
      else onClose();
    });
    return () => {
      live = false;
    };
  }, [llmMissing]);

  const closeIf = (ok: boolean) => ok && onClose();
  const available = plan?.available ?? false;
  const footer = (
    <>
      <button type="button" onClick={onClose}>
        {t("action.cancel")}
      </button>
      {plan && mode === "add" && (
        <button type="button" class={available ? "" : "primary"} disabled={busy}
                onClick={async () => closeIf(await store.addLanguage(lang))}>
          {available ? t("action.addOnly") : t("action.add")}
        </button>
      )}
      {plan && available && (
        <button type="button" class="primary" disabled={busy || plan.slides === 0}
                onClick={async () => closeIf(mode === "add" ? await store.addLanguage(lang, true) : await store.translateLanguage(lang))}>
          {mode === "add" ? t("action.addAndTranslate") : t("action.startTranslate")}
        </button>
      )}
    </>
  );
  return (
    <Dialog title={mode === "add" ? t("translate.titleAdd", { lang: name }) : t("translate.titleRest", { lang: name })}
            onClose={onClose} footer={footer}>
      {!plan ? (
        <p>{t("status.loading")}</p>
      ) : (
        <>
          <p>{planSize(t, plan.slides, plan.chars)}</p>
          {lang === "ja" && <JaVoiceGet />}
          {available ? (
            <>
              <p>{t("translate.local", { time: say(t, estimateText(plan.estimate_s)), lang: name })}</p>
              {plan.queued_before > 0 && <p>{t.plural("translate.queued", plan.queued_before)}</p>}
              <p class="muted">{t("translate.check")}</p>
            </>
          ) : (
            <>
              <p class="warning">{t("translate.unavailable")}</p>
              {llm && llmMissing && <PackGet id={llm.id} />}
              <details>
                <summary>{t("action.details")}</summary>
                <pre class="detail">{plan.reason}</pre>
              </details>
            </>
          )}
        </>
      )}
    </Dialog>
  );
}
