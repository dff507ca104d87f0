// The shared dialog frame: a blurred backdrop in the body, closed by a press on the backdrop or Escape.
import { useEffect, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";

export function Modal(props: { label: string; className?: string; onClose: () => void; children: ReactNode }) {
  const { onClose } = props;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return createPortal(
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-bg/70 backdrop-blur-sm"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        className={`flex max-h-[85vh] max-w-[calc(100vw-48px)] flex-col overflow-hidden rounded-[14px] border border-line bg-bg-raised shadow-[0_30px_80px_rgba(0,0,0,0.6)] ${props.className ?? ""}`}
      >
        {props.children}
      </div>
    </div>,
    document.body,
  );
}

const squareButton =
  "flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-ink-muted hover:bg-bg-overlay hover:text-ink";

export function CloseButton(props: { onClick: () => void; className?: string }) {
  return (
    <button type="button" aria-label="Close" className={`${squareButton} ${props.className ?? ""}`} onClick={props.onClick}>
      <X size={16} />
    </button>
  );
}

export function IconButton(props: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" aria-label={props.label} title={props.label} className={squareButton} onClick={props.onClick}>
      {props.children}
    </button>
  );
}
