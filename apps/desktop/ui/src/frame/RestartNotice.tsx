// Says that the window was reloaded after its page's process ended, and that the project
// shown before is open again; or that the project the page's address names is not open.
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

export function NotOpenNotice({ path, onClose }: { path: string; onClose: () => void }) {
  const t = useT();
  return (
    <div class="banner info not-open-notice" role="status">
      <div class="banner-head">
        <strong>{t("start.notOpen", { path })}</strong>
        <button type="button" onClick={onClose}>
          {t("action.close")}
        </button>
      </div>
    </div>
  );
}
