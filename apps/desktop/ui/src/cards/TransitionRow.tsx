// The transition into a slide: effect, parameter and duration, and "apply to all".
import { useState } from "preact/hooks";
import { useStore, useT } from "../hooks";
import { Field } from "./Field";
import type { SlideView } from "../types";
import { EFFECTS, PARAMS, durationInForce, durationOptions, durationText, transitionText } from "./transitions";

export function TransitionRow({ view, first }: { view: SlideView; first: boolean }) {
  const t = useT();
  const store = useStore();
  const busy = store.s.busy.value;
  const [confirm, setConfirm] = useState(false);
  const tr = view.transition ?? { effect: "fade_cross", duration_ms: 0 };
  const explicit = !!view.transition_explicit;
  const disabled = first || busy || !view.has_section;
  const effect = explicit ? tr.effect : "default";
  const params = PARAMS[tr.effect] ?? [];
  const param = tr.param && params.includes(tr.param) ? tr.param : params[0];
  const duration = durationInForce(tr.duration_ms);
  const send = (text: string | null) => void store.setTransition(view.slide, text);

  const chooseEffect = (value: string) => {
    if (value === "default") return send(null);
    send(transitionText(value, PARAMS[value]?.[0], duration));
  };
  return (
    <div class="transition">
      <div class="row">
        <Field id={`transition-${view.slide}`} label={t("card.transition")}>
          <select id={`transition-${view.slide}`} value={effect} disabled={disabled} onChange={(e) => chooseEffect((e.currentTarget as HTMLSelectElement).value)}>
            <option value="default">{t("transition.default")}</option>
            <option value="none">{t("transition.none")}</option>
            {EFFECTS.map((fx) => (
              <option key={fx} value={fx}>
                {t.dyn(`transition.${fx}`)}
              </option>
            ))}
          </select>
        </Field>
        {params.length > 0 && (
          <Field id={`transition-param-${view.slide}`} label={t("transition.param")}>
            <select id={`transition-param-${view.slide}`} value={param} disabled={disabled || !explicit}
                    onChange={(e) => send(transitionText(tr.effect, (e.currentTarget as HTMLSelectElement).value, duration))}>
              {params.map((p) => (
                <option key={p} value={p}>
                  {t.dyn(`transition.param.${p}`)}
                </option>
              ))}
            </select>
          </Field>
        )}
        {tr.effect !== "none" && (
          <Field id={`transition-duration-${view.slide}`} label={t("transition.duration")}>
            <select id={`transition-duration-${view.slide}`} value={String(duration)} disabled={disabled || !explicit}
                    onChange={(e) => send(transitionText(tr.effect, param, Number((e.currentTarget as HTMLSelectElement).value)))}>
              {durationOptions(duration).map((ms) => (
                <option key={ms} value={String(ms)}>
                  {durationText(ms)}
                </option>
              ))}
            </select>
          </Field>
        )}
        {!confirm ? (
          <button type="button" disabled={busy || !view.has_section} onClick={() => setConfirm(true)}>
            {t("transition.applyAll")}
          </button>
        ) : (
          <span class="confirm warning">
            {t("transition.confirmAll")}{" "}
            <button type="button" disabled={busy || !view.has_section} onClick={() => {
              setConfirm(false);
              void store.setTransition(null, explicit ? transitionText(tr.effect, param, duration) : null);
            }}>
              {t("action.apply")}
            </button>
            <button type="button" disabled={busy} onClick={() => setConfirm(false)}>
              {t("action.cancel")}
            </button>
          </span>
        )}
      </div>
      {first && <p class="hint">{t("transition.firstSlide")}</p>}
    </div>
  );
}
