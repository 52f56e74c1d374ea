// The camera-motion select and, for focus motions, the highlight select.
import { useStore, useT } from "../hooks";
import { Field } from "./Field";
import type { SlideView } from "../types";
import { motionText } from "./hover";
import {
  HIGHLIGHTS, MOTION_KINDS, autoEffective, highlightChoice, highlightEnabled, highlightShown, highlightValue,
  motionChoice, motionValue,
} from "./motion";

export function MotionRow({ view }: { view: SlideView }) {
  const t = useT();
  const store = useStore();
  const busy = store.s.busy.value;
  const m = view.motion;
  const effective = autoEffective(m);
  return (
    <div class="row motion-row">
      <Field id={`motion-${view.slide}`} label={t("card.motion")}>
        <select id={`motion-${view.slide}`}
          value={motionValue(m)}
          disabled={busy || !view.has_section}
          onChange={(e) => void store.setMotion(view.slide, motionChoice(m, (e.currentTarget as HTMLSelectElement).value))}
        >
          <option value="auto">{t("motion.auto", { effective: effective === null ? "…" : motionText(t, effective) })}</option>
          {MOTION_KINDS.map((k) => (
            <option key={k} value={k} disabled={k !== "camera_overview" && !m.can_focus}>
              {motionText(t, k)}
            </option>
          ))}
        </select>
      </Field>
      {highlightShown(m) && (
        <Field id={`highlight-${view.slide}`} label={t("card.highlight")}>
          <select id={`highlight-${view.slide}`}
            value={highlightValue(m)}
            disabled={!highlightEnabled(m, busy)}
            onChange={(e) => void store.setMotion(view.slide, highlightChoice(m, (e.currentTarget as HTMLSelectElement).value))}
          >
            {HIGHLIGHTS.map((h) => (
              <option key={h} value={h}>
                {t.dyn(`highlight.${h}`)}
              </option>
            ))}
          </select>
        </Field>
      )}
    </div>
  );
}
