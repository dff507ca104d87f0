// A hover bubble placed beside its anchor, flipped to the other side when it would leave the viewport.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";

export type Placement = "top" | "bottom" | "left" | "right";

export const tooltipShowDelayMs = 400;
export const tooltipHideDelayMs = 100;
const gap = 6; // px between anchor and bubble
const margin = 6; // px kept from the viewport's edges

const opposite: Record<Placement, Placement> = { top: "bottom", bottom: "top", left: "right", right: "left" };

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where the bubble goes: the placement asked for, else its opposite when only that fits, clamped into
 *  the viewport (the lower bound wins when the bubble is larger than the room). */
export function placeTooltip(anchor: Box, bubble: { width: number; height: number }, placement: Placement,
  viewport: { width: number; height: number }): { x: number; y: number } {
  const at = (p: Placement) => {
    switch (p) {
      case "top":
        return { x: anchor.left + anchor.width / 2 - bubble.width / 2, y: anchor.top - gap - bubble.height };
      case "bottom":
        return { x: anchor.left + anchor.width / 2 - bubble.width / 2, y: anchor.top + anchor.height + gap };
      case "left":
        return { x: anchor.left - gap - bubble.width, y: anchor.top + anchor.height / 2 - bubble.height / 2 };
      case "right":
        return { x: anchor.left + anchor.width + gap, y: anchor.top + anchor.height / 2 - bubble.height / 2 };
    }
  };
  const fits = (p: Placement, pos: { x: number; y: number }) => {
    switch (p) {
      case "top":
        return pos.y >= margin;
      case "bottom":
        return pos.y + bubble.height <= viewport.height - margin;
      case "left":
        return pos.x >= margin;
      case "right":
        return pos.x + bubble.width <= viewport.width - margin;
    }
  };
  let pos = at(placement);
  if (!fits(placement, pos)) {
    const other = at(opposite[placement]);
    if (fits(opposite[placement], other)) pos = other;
  }
  const clamp = (v: number, hi: number) => Math.max(margin, Math.min(v, hi));
  return {
    x: clamp(pos.x, viewport.width - bubble.width - margin),
    y: clamp(pos.y, viewport.height - bubble.height - margin),
  };
}

export function Tooltip(props: { content: string; placement?: Placement; className?: string; children: ReactNode }) {
  const placement = props.placement ?? "top";
  const [open, setOpen] = useState(false);
  const [style, setStyle] = useState<CSSProperties>({ opacity: 0 });
  const [measure, setMeasure] = useState(0);
  const anchor = useRef<HTMLSpanElement>(null);
  const bubble = useRef<HTMLDivElement>(null);
  const showTimer = useRef<number | undefined>(undefined);
  const hideTimer = useRef<number | undefined>(undefined);

  const cancel = () => {
    window.clearTimeout(showTimer.current);
    window.clearTimeout(hideTimer.current);
  };
  useEffect(() => cancel, []);

  useLayoutEffect(() => {
    if (!open || !anchor.current || !bubble.current) return;
    const a = anchor.current.getBoundingClientRect();
    const b = bubble.current.getBoundingClientRect();
    const { x, y } = placeTooltip(a, b, placement, { width: window.innerWidth, height: window.innerHeight });
    setStyle({ left: x, top: y, opacity: 1 });
  }, [open, measure, placement]);

  useEffect(() => {
    if (!open) return;
    const onPress = () => {
      cancel();
      setOpen(false);
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [open]);

  if (!props.content) return <>{props.children}</>;
  return (
    <span
      ref={anchor}
      className={`inline-flex ${props.className ?? ""}`}
      onPointerEnter={() => {
        cancel();
        showTimer.current = window.setTimeout(() => {
          setStyle({ opacity: 0 });
          setOpen(true);
          setMeasure((m) => m + 1);
        }, tooltipShowDelayMs);
      }}
      onPointerLeave={() => {
        cancel();
        hideTimer.current = window.setTimeout(() => setOpen(false), tooltipHideDelayMs);
      }}
    >
      {props.children}
      {open &&
        createPortal(
          <div
            ref={bubble}
            role="tooltip"
            style={style}
            className="pointer-events-none fixed z-[9999] animate-tooltip-in whitespace-nowrap rounded-md bg-bg-overlay px-2 py-1 text-xs leading-tight font-medium text-ink shadow-md"
          >
            {props.content}
          </div>,
          document.body,
        )}
    </span>
  );
}
