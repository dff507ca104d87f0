// "MIDI" or "Microphone": which input presses keys for wait mode. Until the user chooses, the microphone
// listens whenever no MIDI keyboard is connected.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Cable, Mic } from "lucide-react";
import { micApi } from "../api/commands";
import { useMic, useMidiInputs } from "../api/queries";
import { Tooltip } from "../components/Tooltip";
import type { MicStatus } from "../types";

export function midiTooltip(connected: readonly string[]): string {
  return connected.length > 0 ? `MIDI: ${connected.join(", ")}` : "No MIDI keyboard connected";
}

export function micTooltip(status: MicStatus | undefined): string {
  if (status?.error) return `Microphone: ${status.error}`;
  if (status?.on) return `Microphone: ${status.device ?? "default input"}`;
  return "Listen to the piano through the microphone";
}

function InputChoiceButton(props: { selected: boolean; onClick: () => void; label: string; icon: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={props.selected}
      data-press="subtle"
      className={`flex h-full items-center gap-1.5 rounded-full px-2.5 text-xs font-medium ${
        props.selected ? "bg-bg-overlay text-ink" : "text-ink-faint hover:text-ink"
      }`}
      onClick={props.onClick}
    >
      {props.icon}
      {props.label}
    </button>
  );
}

export function InputSelector() {
  const connected = useMidiInputs()?.connected ?? [];
  const status = useMic();
  const micOn = status?.on ?? false;
  const [chosen, setChosen] = useState(false);
  const hasKeyboard = connected.length > 0;
  const lastAuto = useRef<boolean | null>(null);

  // The automatic choice: once when shown, and whenever a keyboard appears or goes.
  useEffect(() => {
    if (chosen || lastAuto.current === hasKeyboard) return;
    lastAuto.current = hasKeyboard;
    void micApi.set(!hasKeyboard);
  }, [chosen, hasKeyboard]);

  const choose = (on: boolean) => {
    setChosen(true);
    void micApi.set(on);
  };
  const micColour = micOn ? (status?.error ? "text-right-hand" : "text-left-hand") : "text-ink-faint";
  return (
    <div className="flex h-8 items-center gap-0.5 rounded-full bg-bg-raised p-[3px]">
      <Tooltip content={midiTooltip(connected)} className="h-full">
        <InputChoiceButton
          selected={!micOn}
          label="MIDI"
          icon={<Cable size={14} className={!micOn && hasKeyboard ? "text-left-hand" : "text-ink-faint"} />}
          onClick={() => choose(false)}
        />
      </Tooltip>
      <Tooltip content={micTooltip(status)} className="h-full">
        <InputChoiceButton selected={micOn} label="Microphone" icon={<Mic size={14} className={micColour} />} onClick={() => choose(true)} />
      </Tooltip>
    </div>
  );
}
