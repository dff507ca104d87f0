// The header's update chip: one line for the update phase, the install button once an update is ready.
import { useEffect, type ReactNode } from "react";
import { Check, Download, Sparkles } from "lucide-react";
import { updaterApi } from "../api/commands";
import { Tooltip } from "../components/Tooltip";
import { clearUpdatedTo, dismissUpdateStatus, useUpdateStore } from "../stores/update";

export const updateAutoHideMs = 6000;

const chip = "flex h-8 items-center gap-1.5 whitespace-nowrap rounded-lg px-2.5 text-[13px]";

function Chip(props: { className: string; children: ReactNode }) {
  return <span className={`${chip} ${props.className}`}>{props.children}</span>;
}

export function UpdateStatus() {
  const phase = useUpdateStore((s) => s.phase);
  const updatedTo = useUpdateStore((s) => s.updatedTo);
  const dismissed = useUpdateStore((s) => s.dismissed);

  const showUpdated = phase.kind === "idle" && updatedTo !== null;
  const transient = phase.kind === "upToDate" || phase.kind === "failed";
  const autoHide = (transient && !dismissed) || showUpdated;

  useEffect(() => {
    if (!autoHide) return;
    const timer = window.setTimeout(showUpdated ? clearUpdatedTo : dismissUpdateStatus, updateAutoHideMs);
    return () => window.clearTimeout(timer);
  }, [autoHide, showUpdated]);

  if (showUpdated) {
    return (
      <button type="button" className={`${chip} text-left-hand hover:bg-bg-overlay`} onClick={clearUpdatedTo}>
        <Sparkles size={14} />
        Updated to v{updatedTo}
      </button>
    );
  }
  switch (phase.kind) {
    case "ready":
      return (
        <Tooltip
          placement="bottom"
          content={
            phase.canInstallSilently ? "Restarts norvane" : "Restarts norvane. Your computer will ask for your password."
          }
        >
          <button type="button" className={`${chip} text-brand hover:bg-bg-overlay`} onClick={() => void updaterApi.install()}>
            <Download size={14} />
            Update to v{phase.version}
          </button>
        </Tooltip>
      );
    case "downloading":
      return (
        <Chip className="text-ink-faint">
          <Download size={14} />
          Downloading v{phase.version}
        </Chip>
      );
    case "checking":
      return <Chip className="text-ink-faint">Checking for updates</Chip>;
    case "upToDate":
      return dismissed ? null : (
        <Chip className="text-ink-faint">
          <Check size={14} />
          Up to date
        </Chip>
      );
    case "failed":
      return dismissed ? null : (
        <Tooltip placement="bottom" content={phase.message}>
          <Chip className="text-ink-faint">Update check failed</Chip>
        </Tooltip>
      );
    default:
      return null;
  }
}
