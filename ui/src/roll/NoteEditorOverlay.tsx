// The roll's topmost layer: selection, seeking and note edits with the pointer. While a drag is under way
// it only writes a preview; the edit is sent once, on release.
import { useEffect, useRef } from "react";
import { editApi } from "../api/commands";
import { selectNotes, useEditorStore } from "../stores/editor";
import { previewNote, seekTo, usePlaybackStore } from "../stores/playback";
import type { Note } from "../types";
import { fingerBadge, yToTime } from "./geometry";
import { dragMs, fingerBadgeAtPoint, noteAtPoint, notesInBox, pitchAtX, type RollView } from "./editing";

type Gesture =
  | { kind: "box"; x1: number; y1: number; x2: number; y2: number }
  | { kind: "scrub"; lastY: number }
  | { kind: "move"; startX: number; startY: number; moved: boolean }
  | { kind: "resize"; startY: number; moved: boolean };

const dragThreshold = 5; // px before a press counts as a drag
const addedNoteMs = 250;
const middleC = 60;

export function NoteEditorOverlay(props: { songId: string; notes: readonly Note[] }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const notes = useRef(props.notes);
  notes.current = props.notes;

  // New notes replace whatever a drag previewed.
  useEffect(() => useEditorStore.setState({ preview: null }), [props.notes]);

  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const ctx = el.getContext("2d");
    const songId = props.songId;
    let gesture: Gesture | null = null;

    const view = (): RollView => {
      const r = el.getBoundingClientRect();
      const s = usePlaybackStore.getState();
      return { W: r.width, H: r.height, t: s.currentTime, v: s.scrollSpeed };
    };
    const point = (e: { clientX: number; clientY: number }) => {
      const r = el.getBoundingClientRect();
      return { x: e.clientX - r.left, y: e.clientY - r.top };
    };
    const drawBand = () => {
      if (!ctx) return;
      const ratio = window.devicePixelRatio || 1;
      const r = el.getBoundingClientRect();
      const W = Math.round(r.width * ratio);
      const H = Math.round(r.height * ratio);
      if (el.width !== W || el.height !== H) {
        el.width = W;
        el.height = H;
      }
      ctx.clearRect(0, 0, W, H);
      if (gesture?.kind !== "box") return;
      const x = Math.min(gesture.x1, gesture.x2) * ratio;
      const y = Math.min(gesture.y1, gesture.y2) * ratio;
      const w = Math.abs(gesture.x2 - gesture.x1) * ratio;
      const h = Math.abs(gesture.y2 - gesture.y1) * ratio;
      ctx.fillStyle = "rgba(255, 217, 51, 0.12)";
      ctx.fillRect(x, y, w, h);
      ctx.strokeStyle = "rgba(255, 217, 51, 0.8)";
      ctx.lineWidth = 1;
      ctx.strokeRect(x + 0.5, y + 0.5, w, h);
    };
    const send = (op: Parameters<typeof editApi.apply>[1]) =>
      editApi.apply(songId, op).catch((err: unknown) => {
        console.error("edit failed:", err);
        useEditorStore.setState({ preview: null });
      });

    const onDown = (e: PointerEvent) => {
      const { x, y } = point(e);
      const v = view();
      if (usePlaybackStore.getState().fingering && !e.shiftKey) {
        const k = fingerBadgeAtPoint(notes.current, x, y, v);
        if (k !== null) {
          const b = el.getBoundingClientRect();
          const badge = fingerBadge(notes.current[k]!, v.W, v.H, v.t, v.v)!;
          useEditorStore.setState({ fingerPicker: { id: k, x: b.left + badge.cx, y: b.top + badge.cy } });
          return;
        }
      }
      useEditorStore.setState({ fingerPicker: null });
      const hit = noteAtPoint(notes.current, x, y, v);
      el.setPointerCapture(e.pointerId);
      if (!hit) {
        if (e.shiftKey) {
          gesture = { kind: "box", x1: x, y1: y, x2: x, y2: y };
        } else {
          selectNotes([]);
          gesture = { kind: "scrub", lastY: e.clientY };
        }
        return;
      }
      if (e.shiftKey) {
        selectNotes([hit.index], true);
        return;
      }
      if (!useEditorStore.getState().selected.has(hit.index)) selectNotes([hit.index]);
      gesture = hit.edge ? { kind: "resize", startY: y, moved: false } : { kind: "move", startX: x, startY: y, moved: false };
    };

    const onMove = (e: PointerEvent) => {
      const { x, y } = point(e);
      const v = view();
      useEditorStore.setState({ hoverPitch: pitchAtX(x, v.W), hoverAt: performance.now() });
      if (!gesture) {
        const hit = noteAtPoint(notes.current, x, y, v);
        el.style.cursor = hit ? (hit.edge ? "ns-resize" : "grab") : "default";
        return;
      }
      const ids = useEditorStore.getState().selected;
      switch (gesture.kind) {
        case "scrub":
          void seekTo(v.t + (e.clientY - gesture.lastY) / v.v);
          gesture.lastY = e.clientY;
          return;
        case "box":
          gesture.x2 = x;
          gesture.y2 = y;
          drawBand();
          return;
        case "resize":
          if (Math.abs(y - gesture.startY) > dragThreshold) gesture.moved = true;
          useEditorStore.setState({
            preview: { ids, deltaMs: 0, deltaPitch: 0, deltaDurationMs: dragMs(y - gesture.startY, v.v) },
          });
          return;
        case "move": {
          const from = pitchAtX(gesture.startX, v.W);
          const to = pitchAtX(x, v.W);
          const deltaPitch = from !== null && to !== null ? to - from : (useEditorStore.getState().preview?.deltaPitch ?? 0);
          if (Math.abs(y - gesture.startY) > dragThreshold || deltaPitch !== 0) gesture.moved = true;
          useEditorStore.setState({
            preview: { ids, deltaMs: dragMs(y - gesture.startY, v.v), deltaPitch, deltaDurationMs: 0 },
          });
          return;
        }
      }
    };

    const onUp = (e: PointerEvent) => {
      if (el.hasPointerCapture(e.pointerId)) el.releasePointerCapture(e.pointerId);
      const g = gesture;
      gesture = null;
      if (!g) return;
      const preview = useEditorStore.getState().preview;
      if (g.kind === "box") {
        drawBand();
        if (Math.abs(g.x2 - g.x1) > dragThreshold || Math.abs(g.y2 - g.y1) > dragThreshold) {
          selectNotes(notesInBox(notes.current, g, view()), e.shiftKey);
        }
        return;
      }
      if (g.kind === "scrub" || !g.moved || !preview) {
        useEditorStore.setState({ preview: null });
        return;
      }
      const ids = [...preview.ids];
      if (g.kind === "move") void send({ kind: "move", ids, deltaMs: preview.deltaMs, deltaPitch: preview.deltaPitch });
      else void send({ kind: "resize", ids, deltaMs: preview.deltaDurationMs });
    };

    const onDouble = (e: MouseEvent) => {
      const { x, y } = point(e);
      const v = view();
      const note = pitchAtX(x, v.W);
      if (noteAtPoint(notes.current, x, y, v) || note === null) return;
      const time = Math.max(0, Math.floor(yToTime(y, v.H, v.t, v.v) + 0.5));
      void send({ kind: "add", time, duration: addedNoteMs, note, left: note < middleC });
      void previewNote(note);
    };

    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      void seekTo(view().t + (e.deltaY / 100) * 0.1);
    };
    const onLeave = () => useEditorStore.setState({ hoverPitch: null });

    el.addEventListener("pointerdown", onDown);
    el.addEventListener("pointermove", onMove);
    el.addEventListener("pointerup", onUp);
    el.addEventListener("pointercancel", onUp);
    el.addEventListener("dblclick", onDouble);
    el.addEventListener("wheel", onWheel, { passive: false });
    el.addEventListener("pointerleave", onLeave);
    return () => {
      el.removeEventListener("pointerdown", onDown);
      el.removeEventListener("pointermove", onMove);
      el.removeEventListener("pointerup", onUp);
      el.removeEventListener("pointercancel", onUp);
      el.removeEventListener("dblclick", onDouble);
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("pointerleave", onLeave);
    };
  }, [props.songId]);

  return <canvas ref={canvas} aria-label="Note editor" className="absolute inset-0 h-full w-full" />;
}

