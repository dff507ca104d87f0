// Settings: how scripts reach the local API, the local network, analytics and the logs.
import { useEffect, useState, type ReactNode } from "react";
import { Check, Copy, Eye, EyeOff, ScrollText, ShieldCheck, SquareTerminal, Wifi } from "lucide-react";
import { appApi, telemetryApi } from "../api/commands";
import { useApiInfo, useTelemetryEnabled } from "../api/queries";
import { CloseButton, IconButton, Modal } from "../components/Modal";
import { shell } from "../shell";
import type { ApiInfo } from "../types";
import { SettingsRow, Switch, useAction, useCopied } from "../components/SettingsControls";
import { LanSettings } from "./LanSettings";

type Section = "api" | "lan" | "privacy" | "logs";

export const supportEmail = "support@norvane.app";
const copiedMs = 1200;

const sections: { id: Section; label: string; icon: typeof Wifi; blurb: string }[] = [
  {
    id: "api",
    label: "Local API",
    icon: SquareTerminal,
    blurb:
      "Scripts and AI assistants on this computer can import, fix notes and control playback. Only this machine can reach it; every request needs the token.",
  },
  {
    id: "lan",
    label: "Local network",
    icon: Wifi,
    blurb:
      "Let paired devices on your Wi-Fi reach norvane, encrypted with a certificate only they trust. Your computer will ask once to allow norvane on the local network.",
  },
  {
    id: "privacy",
    label: "Privacy",
    icon: ShieldCheck,
    blurb:
      "Your music never leaves this computer: no recordings, notes, titles or keys you play are ever sent. norvane can send anonymous usage events so we learn what works and what breaks.",
  },
  {
    id: "logs",
    label: "Logs",
    icon: ScrollText,
    blurb: `norvane keeps a week of logs on this computer. If something goes wrong, send the latest one to ${supportEmail}.`,
  },
];

function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    shell()
      .version()
      .then((v) => live && setVersion(v));
    return () => {
      live = false;
    };
  }, []);
  return version;
}

export function SettingsDialog(props: { onClose: () => void }) {
  const [section, setSection] = useState<Section>("api");
  const version = useAppVersion();
  const lanOn = useApiInfo()?.lan.enabled === true;
  const current = sections.find((s) => s.id === section) ?? sections[0]!;
  return (
    <Modal label="Settings" className="h-[500px] w-[760px]" onClose={props.onClose}>
      <div className="grid h-full min-h-0 grid-cols-[196px_1fr]">
        <nav className="flex min-h-0 flex-col gap-0.5 border-r border-line bg-[oklch(0.16_0.01_285)] px-2.5 py-4">
          <h2 className="mt-0.5 mb-2.5 px-2.5 text-[11px] font-semibold tracking-[0.06em] text-ink-faint uppercase">Settings</h2>
          {sections.map((s) => {
            const chosen = s.id === section;
            const Icon = s.icon;
            return (
              <button
                key={s.id}
                type="button"
                aria-current={chosen ? "page" : undefined}
                className={`flex h-[34px] items-center gap-2.5 rounded-lg px-2.5 text-[13px] ${
                  chosen ? "bg-bg-overlay font-medium text-ink" : "text-ink-muted hover:bg-bg-overlay/50 hover:text-ink"
                }`}
                onClick={() => setSection(s.id)}
              >
                <Icon size={15} className={chosen ? "text-brand" : undefined} />
                <span className="flex-1 text-left">{s.label}</span>
                {s.id === "lan" && lanOn && <span className="h-1.5 w-1.5 rounded-full bg-left-hand" aria-label="on" />}
              </button>
            );
          })}
          <div className="flex-1" />
          {version !== null && <p className="px-2.5 text-xs text-ink-faint">norvane {version}</p>}
        </nav>
        <SettingsPane key={section} title={current.label} blurb={current.blurb} onClose={props.onClose}>
          {section === "api" && <LocalApiSettings />}
          {section === "lan" && <LanSettings />}
          {section === "privacy" && <PrivacySettings />}
          {section === "logs" && <LogsSettings />}
        </SettingsPane>
      </div>
    </Modal>
  );
}

function SettingsPane(props: { title: string; blurb: string; onClose: () => void; children: ReactNode }) {
  return (
    <section className="flex min-h-0 flex-col">
      <div className="flex items-start gap-3 px-5 pt-[18px]">
        <div className="flex-1">
          <h3 className="text-[15px] font-semibold tracking-[-0.01em]">{props.title}</h3>
          <p className="mt-[3px] text-[13px] text-ink-muted">{props.blurb}</p>
        </div>
        <CloseButton className="-mt-1 -mr-1.5" onClick={props.onClose} />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-5 pt-[18px] pb-5">{props.children}</div>
    </section>
  );
}

function PrivacySettings() {
  const enabled = useTelemetryEnabled();
  const { busy, error, run } = useAction();
  if (enabled === undefined) return null;
  return (
    <div className="flex flex-col gap-3">
      <SettingsRow label="Send anonymous usage events">
        <Switch
          label="Send anonymous usage events"
          on={enabled}
          busy={busy}
          onToggle={() => void run(() => telemetryApi.setEnabled(!enabled))}
        />
      </SettingsRow>
      {error !== null && <p className="text-xs text-right-hand">{error}</p>}
      <p className="text-xs text-ink-faint">
        What is sent: that the app opened, an import succeeded or failed and how long it took, a song was played and
        with which settings, and any crash, each under a random install id.
      </p>
    </div>
  );
}

function LogsSettings() {
  const { error, run } = useAction();
  return (
    <div className="flex flex-col gap-2">
      <SettingsRow label="Log folder" tight>
        <button
          type="button"
          className="h-7 rounded-md bg-bg-overlay px-3 text-xs font-medium text-ink hover:bg-line"
          onClick={() => void run(appApi.open)}
        >
          Show logs
        </button>
      </SettingsRow>
      {error !== null && <p className="text-xs text-right-hand">{error}</p>}
    </div>
  );
}

function LocalApiSettings() {
  const info = useApiInfo();
  if (info === undefined) return null;
  if (info === null) {
    return <p className="text-[13px] text-right-hand">The local API could not start. See the log for the reason.</p>;
  }
  return <LocalApiDetails info={info} />;
}

export function maskToken(token: string): string {
  return token.slice(0, 6) + "•".repeat(24);
}

export function mcpCommandLine(info: ApiInfo): string {
  return `claude mcp add --transport http norvane ${info.mcpUrl} --header "Authorization: Bearer ${info.token}"`;
}

function CopyIconButton(props: { value: string }) {
  const [copied, copy] = useCopied(copiedMs);
  return (
    <IconButton label={copied ? "Copied" : "Copy"} onClick={() => copy(props.value)}>
      {copied ? <Check size={14} className="text-brand" /> : <Copy size={14} />}
    </IconButton>
  );
}

function InfoRow(props: { label: string; value: string; shown?: string; last?: boolean; extra?: ReactNode }) {
  return (
    <div className={`flex h-10 items-center gap-3 pr-1.5 pl-3.5 ${props.last ? "" : "border-b border-line"}`}>
      <span className="w-[76px] shrink-0 text-xs text-ink-faint">{props.label}</span>
      <span className="min-w-0 flex-1 truncate font-mono text-xs text-ink">{props.shown ?? props.value}</span>
      {props.extra}
      <CopyIconButton value={props.value} />
    </div>
  );
}

function LocalApiDetails(props: { info: ApiInfo }) {
  const { info } = props;
  const [shown, setShown] = useState(false);
  const [copied, copy] = useCopied(copiedMs);
  const line = mcpCommandLine(info);
  const visibleLine = shown ? line : line.replace(info.token, `${info.token.slice(0, 6)}…`);
  return (
    <div className="flex flex-col gap-[18px]">
      <div className="overflow-hidden rounded-[10px] border border-line">
        <InfoRow label="Base URL" value={info.baseUrl} />
        <InfoRow label="MCP URL" value={info.mcpUrl} />
        <InfoRow
          label="Token"
          value={info.token}
          shown={shown ? info.token : maskToken(info.token)}
          last
          extra={
            <IconButton label={shown ? "Hide token" : "Show token"} onClick={() => setShown(!shown)}>
              {shown ? <EyeOff size={14} /> : <Eye size={14} />}
            </IconButton>
          }
        />
      </div>
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between">
          <span className="text-[13px] font-medium">Add to Claude Code</span>
          <button
            type="button"
            className="flex h-7 items-center gap-1.5 rounded-md bg-bg-overlay px-2.5 text-xs font-medium text-ink hover:bg-line"
            onClick={() => copy(line)}
          >
            {copied ? <Check size={13} className="text-brand" /> : <Copy size={13} />}
            {copied ? "Copied" : "Copy command"}
          </button>
        </div>
        <pre className="rounded-lg border border-line bg-bg px-3 py-2.5 font-mono text-[11.5px] leading-relaxed break-all whitespace-pre-wrap text-ink-muted">
          <span className="text-left-hand">claude</span>
          {visibleLine.slice("claude".length)}
        </pre>
      </div>
      <p className="text-xs text-ink-faint">
        Other clients: GET /v1/tools lists every tool; POST arguments to /v1/tools/&lt;name&gt; with the same header.
      </p>
    </div>
  );
}
