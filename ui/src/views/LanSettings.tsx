// The "Local network" section: serving on the local network, pairing a device by QR code, and the
// paired devices with a way to remove each.
import { useState } from "react";
import { Smartphone, Trash2 } from "lucide-react";
import { apiCommands } from "../api/commands";
import { useApiDevices, useApiInfo } from "../api/queries";
import { SettingsRow, Switch, useAction, useCopied } from "../components/SettingsControls";
import { relativeTime } from "../lib/format";
import type { ApiDevice, ApiInfo, PairingReply } from "../types";

const copiedMs = 1500;

export function LanSettings() {
  const info = useApiInfo();
  if (!info) return null;
  return (
    <div className="flex flex-col gap-[18px]">
      <SettingsRow label="Serve on the local network">
        <LanSwitch enabled={info.lan.enabled} />
      </SettingsRow>
      {info.lan.enabled && <PairingPanel lan={info.lan} />}
    </div>
  );
}

function LanSwitch(props: { enabled: boolean }) {
  const { busy, error, run } = useAction();
  return (
    <div className="flex items-center gap-3">
      {error !== null && <span className="text-xs text-right-hand">{error}</span>}
      <Switch
        label="Serve on the local network"
        on={props.enabled}
        busy={busy}
        onToggle={() => void run(() => apiCommands.setLan(!props.enabled))}
      />
    </div>
  );
}

function PairingPanel(props: { lan: ApiInfo["lan"] }) {
  const { lan } = props;
  const devices = useApiDevices() ?? [];
  const [reply, setReply] = useState<PairingReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ready = lan.port !== null;
  const pair = async () => {
    setError(null);
    try {
      setReply(await apiCommands.pair());
    } catch (err) {
      setError(String(err));
    }
  };
  const paired = reply ? devices.find((d) => d.id === reply.deviceId && d.name !== null) : undefined;
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-3 text-xs text-ink-faint">
        <span>
          {lan.host !== null && lan.port !== null
            ? `Serving at https://${lan.host}:${lan.port}`
            : "Starting the network listener"}
        </span>
        <button
          type="button"
          disabled={!ready}
          className="h-7 rounded-md bg-bg-overlay px-3 text-xs font-medium text-ink hover:bg-line disabled:opacity-40 disabled:hover:bg-bg-overlay"
          onClick={() => void pair()}
        >
          Pair a device
        </button>
      </div>
      {error !== null && <p className="text-xs text-right-hand">{error}</p>}
      {reply !== null && (
        <div className="flex gap-4 rounded-md bg-bg-overlay p-3">
          <img
            alt="Pairing code"
            width={168}
            height={168}
            className="h-[168px] w-[168px] shrink-0 rounded bg-white p-2"
            src={`data:image/svg+xml;utf8,${encodeURIComponent(reply.svg)}`}
          />
          <div className="flex flex-col gap-2 text-xs">
            {paired ? (
              <p className="text-ink">
                Paired with <span className="font-medium">{paired.name}</span>.
              </p>
            ) : (
              <p className="text-ink">
                Scan this in the norvane app on your device. It carries a key for this desktop only and stops working if
                not scanned within ten minutes.
              </p>
            )}
            <p className="text-ink-faint">Certificate {(lan.fingerprint ?? "").slice(0, 16)}…</p>
            <div className="flex items-center gap-2">
              <CopyPairingCodeButton payload={reply.payload} />
              <button type="button" className="text-ink-faint hover:text-ink" onClick={() => setReply(null)}>
                Done
              </button>
            </div>
          </div>
        </div>
      )}
      <PairedDeviceList devices={devices} />
    </div>
  );
}

function CopyPairingCodeButton(props: { payload: string }) {
  const [copied, copy] = useCopied(copiedMs);
  return (
    <button
      type="button"
      className="rounded-md bg-bg-raised px-2.5 py-1 font-medium text-ink hover:bg-line"
      onClick={() => copy(props.payload)}
    >
      {copied ? "Copied" : "Copy pairing code"}
    </button>
  );
}

function PairedDeviceList(props: { devices: ApiDevice[] }) {
  if (props.devices.length === 0) return null;
  return (
    <ul className="flex flex-col gap-1" aria-label="Paired devices">
      {props.devices.map((d) => (
        <li key={d.id} className="flex h-9 items-center gap-2 rounded-md bg-bg-overlay px-3 text-xs">
          <Smartphone size={14} className="shrink-0 text-ink-faint" />
          <span className="min-w-0 flex-1 truncate text-ink">{d.name ?? "Waiting for a device to scan"}</span>
          <span className="shrink-0 text-ink-faint">
            {d.lastSeenAt !== null ? `Seen ${relativeTime(d.lastSeenAt)}` : "Not yet used"}
          </span>
          <button
            type="button"
            title="Remove"
            aria-label={`Remove ${d.name ?? "pending device"}`}
            className="grid h-7 w-7 shrink-0 place-items-center rounded-md text-ink-muted hover:bg-bg-raised hover:text-right-hand"
            onClick={() => void apiCommands.revoke(d.id)}
          >
            <Trash2 size={14} />
          </button>
        </li>
      ))}
    </ul>
  );
}
