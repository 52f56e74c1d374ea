// The name a person reads for a voice of the catalogue. The English and Chinese engine's names
// are ids ("af_heart": accent letter, gender letter, name); they are spelt out. Other labels
// (the Japanese engine's character and style) are shown as they come.
import type { Translator } from "../i18n";

const ENGINE_NAME = /^([abz])([fm])_([A-Za-z0-9]+)$/;

export function voiceName(t: Translator, option: { id: string; label: string }): string {
  const m = option.id.startsWith("kokoro:") ? ENGINE_NAME.exec(option.label) : null;
  if (!m) return option.label;
  const name = m[3][0].toUpperCase() + m[3].slice(1);
  return t("voice.engineName", { name, accent: t.dyn(`voice.accent.${m[1]}`), gender: t.dyn(`voice.gender.${m[2]}`) });
}
