// The small popup that sets or clears one note's finger, beside the badge that opened it.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { editApi } from "../api/commands";
import { useEditorStore } from "../stores/editor";
import { usePlaybackStore } from "../stores/playback";

const gap = 18; // px between the badge's centre and the picker
const edgeMargin = 8; // px kept from the window's right edge

export const closeFingerPicker = () => useEditorStore.setState({ fingerPicker: null });

export function FingerPicker(props: { songId: string }) {
  const picker = useEditorStore((s) => s.fingerPicker);
  const pill = useRef<HTMLDivElement>(null);
  const [left, setLeft] = useState<number | null>(null);

  useLayoutEffect(() => {
    setLeft(null);
    if (!picker || !pill.current) return;
    const w = pill.current.getBoundingClientRect().width;
    setLeft(picker.x + gap + w <= window.innerWidth - edgeMargin ? picker.x + gap : picker.x - gap - w);
  }, [picker]);

  useEffect(() => {
    if (!picker) return;
    const openedAt = usePlaybackStore.getState().currentTime;
    const unsubscribe = usePlaybackStore.subscribe((s) => {
      if (s.currentTime !== openedAt) closeFingerPicker();
    });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") closeFingerPicker();
    };
    const onDown = (e: MouseEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest("[data-finger-picker]")) closeFingerPicker();
    };
    window.addEventListener("keydown", onKey);
    // Added after the event that opened the picker has finished, so that press does not close it.
    const timer = window.setTimeout(() => document.addEventListener("mousedown", onDown, true), 0);
    return () => {
      unsubscribe();
      window.removeEventListener("keydown", onKey);
      window.clearTimeout(timer);
      document.removeEventListener("mousedown", onDown, true);
    };
  }, [picker]);

  if (!picker) return null;
  const choose = (finger: number) => {
    closeFingerPicker();
    editApi.apply(props.songId, { kind: "setFinger", ids: [picker.id], finger }).catch((err: unknown) => console.error("edit failed:", err));
  };
  return createPortal(
    <div
      ref={pill}
      data-finger-picker=""
      className="fixed z-[9999] flex -translate-y-1/2 gap-1 rounded-full border border-line bg-bg-raised p-1 shadow-lg"
      style={{ top: picker.y, left: left ?? picker.x + gap, visibility: left === null ? "hidden" : "visible" }}
    >
      {[1, 2, 3, 4, 5].map((f) => (
        <button key={f} type="button" data-press="subtle" aria-label={`Finger ${f}`}
          className="h-7 w-7 rounded-full text-sm font-semibold text-ink hover:bg-bg-overlay" onClick={() => choose(f)}>
          {f}
        </button>
      ))}
      <button type="button" data-press="subtle" aria-label="Clear finger"
        className="h-7 w-7 rounded-full text-sm font-semibold text-ink hover:bg-bg-overlay" onClick={() => choose(0)}>
        ×
      </button>
    </div>,
    document.body,
  );
}
