// The parts every settings section is made of: a row with its label, the on/off switch, and the state of
// a command run behind a control.
import { useEffect, useRef, useState, type ReactNode } from "react";

/** The on/off pill of a settings row; it shows the cached value, which the core's invalidation refreshes. */
export function Switch(props: { label: string; on: boolean; busy: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      disabled={props.busy}
      className={`relative h-6 w-10 shrink-0 rounded-full disabled:opacity-50 ${props.on ? "bg-brand" : "bg-bg-overlay"}`}
      onClick={props.onToggle}
    >
      <span
        className={`absolute top-1 h-4 w-4 rounded-full bg-ink transition-[left] ${props.on ? "left-5" : "left-1"}`}
      />
    </button>
  );
}

export function SettingsRow(props: { label: string; tight?: boolean; children: ReactNode }) {
  return (
    <div className={`flex h-12 items-center justify-between rounded-[10px] border border-line pl-3.5 ${props.tight ? "pr-1.5" : "pr-3"}`}>
      <span className="text-[13px] font-medium text-ink">{props.label}</span>
      {props.children}
    </div>
  );
}

/** Runs a command behind a control: busy while it runs, its failure's text kept until the next attempt.
 *  A result that arrives after the control left the screen is dropped. */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (err) {
      if (live.current) setError(String(err));
    }
    if (live.current) setBusy(false);
  };
  return { busy, error, run };
}

/** Copies text to the clipboard; `copied` is true for `ms` after each copy that succeeded. */
export function useCopied(ms: number): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = window.setTimeout(() => setCopied(false), ms);
    return () => window.clearTimeout(t);
  }, [copied, ms]);
  const copy = (text: string) => {
    navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      () => undefined,
    );
  };
  return [copied, copy];
}
