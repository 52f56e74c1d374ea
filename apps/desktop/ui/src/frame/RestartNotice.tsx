// Says that the window was reloaded after its page's process ended, and that the project
// shown before is open again.
import { useT } from "../hooks";

export function RestartNotice({ name, onClose }: { name: string | null; onClose: () => void }) {
  const t = useT();
  return (
    <div class="banner info restart-notice" role="status">
      <div class="banner-head">
        <strong>{name ? t("window.restartedProject", { name }) : t("window.restarted")}</strong>
        <button type="button" onClick={onClose}>
          {t("action.close")}
        </button>
      </div>
    </div>
  );
}
