// The settings page: the AI device (when the core supports a choice) and the credits with
// the version and the update check. Failures show as toasts; nothing goes through `run`.
import { useEffect, useState } from "preact/hooks";
import { copyText } from "../clipboard";
import { normalizeError } from "../errors";
import { useStore, useT } from "../hooks";
import type { AboutView, BackendView, UpdateInfo } from "../types";

type Toast = (text: string) => void;

export const oneDecimal = (n: number) => (Math.floor(n * 10 + 0.5) / 10).toFixed(1);

export function SettingsPage({ onToast, onClose }: { onToast: Toast; onClose: () => void }) {
  const t = useT();
  const { api } = useStore();
  const [tab, setTab] = useState<"device" | "credits">("credits");
  const [device, setDevice] = useState<BackendView | null>(null);
  useEffect(() => {
    api.llm_backend_status({}).then(setDevice, () => {});
  }, []);
  const tabs: ("device" | "credits")[] = device?.supported ? ["device", "credits"] : ["credits"];
  const shown = tabs.includes(tab) ? tab : "credits";
  return (
    <section class="settings" aria-labelledby="settings-title">
      <div class="settings-head">
        <h1 id="settings-title">{t("settings.title")}</h1>
        <div role="tablist" class="tabs">
          {tabs.map((id) => (
            <button key={id} type="button" role="tab" aria-selected={shown === id} onClick={() => setTab(id)}>
              {t.dyn(`settings.tab.${id}`)}
            </button>
          ))}
        </div>
        <button type="button" onClick={onClose}>
          {t("settings.back")}
        </button>
      </div>
      <div role="tabpanel">
        {shown === "device" && device ? (
          <DeviceSection view={device} onView={setDevice} onToast={onToast} />
        ) : (
          <CreditsSection onToast={onToast} />
        )}
      </div>
    </section>
  );
}

function DeviceSection({ view, onView, onToast }: { view: BackendView; onView: (v: BackendView) => void; onToast: Toast }) {
  const t = useT();
  const { api } = useStore();
  const [running, setRunning] = useState(false);
  const send = async (preference: string, rebench: boolean) => {
    setRunning(true);
    try {
      onView(await api.llm_backend_set({ preference, rebench }));
      onToast(t(rebench ? "device.rebenchQueued" : "device.saved"));
    } catch (e) {
      onToast(t.dyn(normalizeError(e).message_key));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="device">
      <label>
        <span>{t("device.preference")}</span>
        <select value={view.preference} disabled={running}
                onChange={(e) => void send((e.currentTarget as HTMLSelectElement).value, false)}>
          {(["auto", "gpu", "cpu"] as const).map((p) => (
            <option key={p} value={p}>
              {t.dyn(`device.pref.${p}`)}
            </option>
          ))}
        </select>
      </label>
      <p class="hint">{t("device.hint")}</p>
      {view.devices.length ? (
        <ul>
          {view.devices.map((d) => (
            <li key={d.id}>
              {d.name} <span class="muted">({d.discrete ? t("device.discrete") : t("device.integrated")})</span>
            </li>
          ))}
        </ul>
      ) : (
        <p>{t("device.none")}</p>
      )}
      {view.benchmark && (
        <p class="benchmark">
          {t("device.benchmark", { device: view.benchmark.device, cpu: oneDecimal(view.benchmark.cpu_secs), gpu: oneDecimal(view.benchmark.gpu_secs) })}
        </p>
      )}
      {view.session_cpu_only && <p class="warning">{t("device.fellBack")}</p>}
      <button type="button" disabled={running} onClick={() => void send(view.preference, true)}>
        {t("device.rebench")}
      </button>
    </div>
  );
}

function CreditsSection({ onToast }: { onToast: Toast }) {
  const t = useT();
  const { api } = useStore();
  const [about, setAbout] = useState<AboutView | null>(null);
  useEffect(() => {
    api.about_view({}).then(setAbout, (e) => onToast(t.dyn(normalizeError(e).message_key)));
  }, []);
  if (!about) return <p>{t("status.loading")}</p>;
  const copy = async (line: string) => onToast((await copyText(line)) ? t("credits.copied") : t("status.copyFailed"));
  const openLicenses = async () => {
    try {
      await api.ui_open_path({ path: about.licenses_dir, reveal: false });
    } catch (e) {
      onToast(t.dyn(normalizeError(e).message_key));
    }
  };
  return (
    <div class="credits">
      <p class="version">{t("credits.version", { version: about.version })}</p>
      <UpdateRow onToast={onToast} />
      <h2>{t("credits.voicevoxTitle")}</h2>
      <p class="hint">{t("credits.voicevoxHint")}</p>
      <ul class="voice-credits">
        {about.voicevox.map((v, i) => (
          <li key={i}>
            <code>{v.credit}</code>{" "}
            <button type="button" onClick={() => void copy(v.credit)}>
              {t("credits.copy")}
            </button>{" "}
            <span class="muted">{v.terms_url}</span>
          </li>
        ))}
      </ul>
      <h2>{t("credits.componentsTitle")}</h2>
      <table class="components">
        <tbody>
          {about.components.map((c, i) => (
            <tr key={i}>
              <td>{c.name}</td>
              <td>{c.license}</td>
              <td class="muted">{c.url}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {about.licenses_dir !== null && about.licenses_dir !== undefined && (
        <button type="button" onClick={openLicenses}>
          {t("credits.openLicenses")}
        </button>
      )}
    </div>
  );
}

function UpdateRow({ onToast }: { onToast: Toast }) {
  const t = useT();
  const { api } = useStore();
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [running, setRunning] = useState(false);
  useEffect(() => {
    api.update_check({}).then(setInfo, () => {});
  }, []);
  if (!info || !info.supported) return null;
  const install = async () => {
    setRunning(true);
    try {
      await api.update_install({});
    } catch (e) {
      onToast(t.dyn(normalizeError(e).message_key));
    } finally {
      setRunning(false);
    }
  };
  const check = async () => {
    setRunning(true);
    try {
      const next = await api.update_check({});
      setInfo(next);
      if (!next.version) onToast(t("update.upToDate"));
    } catch (e) {
      onToast(t.dyn(normalizeError(e).message_key));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="update-row">
      {info.version ? (
        <button type="button" class="primary" disabled={running} onClick={install}>
          {running ? t("update.installing") : t("update.installVersion", { version: info.version })}
        </button>
      ) : (
        <button type="button" disabled={running} onClick={check}>
          {t("update.check")}
        </button>
      )}
    </div>
  );
}
