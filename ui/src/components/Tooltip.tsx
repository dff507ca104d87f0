// A hover bubble placed beside its anchor, flipped to the other side when it would leave the viewport.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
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

/** The bubble while it is shown: measured after each show and placed beside the anchor; any press hides it. */
function Bubble(props: { content: string; placement: Placement; anchor: HTMLElement; shown: number; onPress: () => void }) {
  const { placement, anchor, shown, onPress } = props;
  const [style, setStyle] = useState<CSSProperties>({ opacity: 0 });
  const bubble = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (!bubble.current) return;
    const a = anchor.getBoundingClientRect();
    const b = bubble.current.getBoundingClientRect();
    const { x, y } = placeTooltip(a, b, placement, { width: window.innerWidth, height: window.innerHeight });
    setStyle({ left: x, top: y, opacity: 1 });
  }, [anchor, shown, placement]);

  useEffect(() => {
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [onPress]);

  return createPortal(
    <div
      ref={bubble}
      role="tooltip"
      style={style}
      className="pointer-events-none fixed z-[9999] animate-tooltip-in whitespace-nowrap rounded-md bg-bg-overlay px-2 py-1 text-xs leading-tight font-medium text-ink shadow-md"
    >
      {props.content}
    </div>,
    document.body,
  );
}

/** A closed tooltip is a span with one state and two refs (a library grid holds hundreds of them); the
 *  bubble with its measuring and listeners exists only while shown. A timer still pending when the anchor
 *  goes away only sets the state of an unmounted component, which does nothing. */
export function Tooltip(props: { content: string; placement?: Placement; className?: string; children: ReactNode }) {
  // 0 while hidden; each show counts up, so the bubble measures itself again.
  const [shown, setShown] = useState(0);
  const anchor = useRef<HTMLSpanElement>(null);
  const timer = useRef<number | undefined>(undefined);
  const later = (task: () => void, ms: number) => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(task, ms);
  };
  const hide = useCallback(() => {
    window.clearTimeout(timer.current);
    setShown(0);
  }, []);

  if (!props.content) return <>{props.children}</>;
  return (
    <span
      ref={anchor}
      className={`inline-flex ${props.className ?? ""}`}
      onPointerEnter={() => later(() => setShown((n) => n + 1), tooltipShowDelayMs)}
      onPointerLeave={() => later(() => setShown(0), tooltipHideDelayMs)}
    >
      {props.children}
      {shown > 0 && anchor.current && (
        <Bubble content={props.content} placement={props.placement ?? "top"} anchor={anchor.current} shown={shown} onPress={hide} />
      )}
    </span>
  );
}
