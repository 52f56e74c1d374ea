// Why a pack's download failed: the sentence, its likely cause, and the technical details of
// the same record. Shared by the pack chips' notices and the control that downloads a pack.
import { TechDetails, techLines } from "../frame/Details";
import { useT } from "../hooks";

export function PackFailure({ name, code, messageKey, detail, cause }: {
  name: string;
  code: string;
  messageKey: string;
  detail?: string | null;
  cause: string | null;
}) {
  const t = useT();
  return (
    <>
      <p>
        {t("pack.get.failed", { pack: name })} {t.dyn(messageKey)}
      </p>
      {cause && <p class="pack-get-cause">{cause}</p>}
      <TechDetails lines={techLines({ code, message_key: messageKey, detail }, t)} />
    </>
  );
}
