// Minimize, maximize or restore, and close, drawn by the page where the window has no system buttons.
import { useEffect, useState, type ReactNode } from "react";
import { windowApi } from "../api/commands";
import { backendEvents } from "../api/events";
import { releaseWhenResolved } from "../lib/subscription";

function Glyph(props: { children: ReactNode }) {
  return (
    <svg viewBox="0 0 10 10" width={10} height={10} fill="none" stroke="currentColor" className="pointer-events-none">
      {props.children}
    </svg>
  );
}

function CaptionButton(props: { label: string; danger?: boolean; onClick: () => void; children: ReactNode }) {
  const hover = props.danger ? "hover:bg-[#e81123] hover:text-white" : "hover:bg-bg-overlay hover:text-ink";
  return (
    <button
      type="button"
      aria-label={props.label}
      title={props.label}
      data-press="none"
      className={`flex w-[46px] items-center justify-center text-ink-muted ${hover}`}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

export function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    let eventCame = false;
    const release = releaseWhenResolved(
      backendEvents.onMaximized((m) => {
        eventCame = true;
        if (live) setMaximized(m);
      }),
    );
    windowApi.isMaximized().then((m) => {
      if (live && !eventCame) setMaximized(m);
    });
    return () => {
      live = false;
      release();
    };
  }, []);
  return (
    <div className="flex h-14 items-stretch">
      <div aria-hidden="true" className="mr-2 h-5 w-px self-center bg-line" />
      <CaptionButton label="Minimize" onClick={() => void windowApi.minimize()}>
        <Glyph>
          <line x1={0} y1={5} x2={10} y2={5} />
        </Glyph>
      </CaptionButton>
      <CaptionButton label={maximized ? "Restore" : "Maximize"} onClick={() => void windowApi.toggleMaximize()}>
        <Glyph>
          {maximized ? (
            <>
              <rect x={0.5} y={2.5} width={7} height={7} />
              <path d="M2.5 2.5 V0.5 H9.5 V7.5 H7.5" />
            </>
          ) : (
            <rect x={0.5} y={0.5} width={9} height={9} />
          )}
        </Glyph>
      </CaptionButton>
      <CaptionButton label="Close" danger onClick={() => void windowApi.close()}>
        <Glyph>
          <line x1={0.5} y1={0.5} x2={9.5} y2={9.5} />
          <line x1={9.5} y1={0.5} x2={0.5} y2={9.5} />
        </Glyph>
      </CaptionButton>
    </div>
  );
}
