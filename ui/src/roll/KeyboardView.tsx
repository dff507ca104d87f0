// The 88-key piano under the roll: held keys, the keys the transport waits for, the sounding keys of a
// hand not waited for, and finger badges. Pressing a key presses it in the player. It redraws itself only
// when what it shows changed.
import { useEffect, useRef } from "react";
import { useEditorStore } from "../stores/editor";
import { pressKey, releaseKey, usePlaybackStore } from "../stores/playback";
import type { Note } from "../types";
import { badgeFill, badgeInk } from "./badges";
import { keyAt, keyRects, soundingNotes, type KeyRect } from "./keyboard";

const heldColour = "rgb(250, 204, 21)";
const leftColour = "rgb(20, 184, 166)";
const rightColour = "rgb(219, 39, 119)";
const veil = "rgba(255,255,255,0.35)";

interface Badge {
  finger: number;
  fixed: boolean;
  time: number;
}

export function KeyboardView(props: { notes: readonly Note[] }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const notes = useRef(props.notes);
  notes.current = props.notes;

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    let rects: KeyRect[] = [];
    let circles: { pitch: number; cx: number; cy: number; r: number; time: number }[] = [];
    let signature: unknown[] = [];
    let held: number | null = null;

    const draw = () => {
      const s = usePlaybackStore.getState();
      const ratio = window.devicePixelRatio || 1;
      const box = el.getBoundingClientRect();
      const W = Math.round(box.width * ratio);
      const H = Math.round(box.height * ratio);
      const nowMs = s.currentTime * 1000;
      const soundingLeft = s.waitLeft ? new Map<number, Note>() : soundingNotes(s.leftChords, s.leftIndex, nowMs);
      const soundingRight = s.waitRight ? new Map<number, Note>() : soundingNotes(s.rightChords, s.rightIndex, nowMs);
      const next = [
        W,
        H,
        [...s.pressed].sort((a, b) => a - b).join(","),
        [...soundingLeft.keys()].sort((a, b) => a - b).join(","),
        [...soundingRight.keys()].sort((a, b) => a - b).join(","),
        s.waitingLeft,
        s.waitingRight,
        s.leftChords,
        s.rightChords,
        s.fingering,
      ];
      if (next.length === signature.length && next.every((v, i) => v === signature[i])) return;
      signature = next;
      if (el.width !== W || el.height !== H) {
        el.width = W;
        el.height = H;
      }
      rects = keyRects(W, H);

      const awaited = new Map<number, string>();
      const badges = new Map<number, Badge>();
      const badgeOf = (n: Note) => badges.set(n.note, { finger: n.finger, fixed: n.fingerFixed === true, time: n.time });
      if (s.fingering) {
        soundingLeft.forEach(badgeOf);
        soundingRight.forEach(badgeOf);
      }
      const waitingChords = [
        [s.waitingLeft === null ? undefined : s.leftChords[s.waitingLeft], leftColour],
        [s.waitingRight === null ? undefined : s.rightChords[s.waitingRight], rightColour],
      ] as const;
      for (const [chord, colour] of waitingChords) {
        for (const n of chord?.notes ?? []) {
          awaited.set(n.note, colour);
          if (s.fingering) badgeOf(n);
        }
      }

      ctx.clearRect(0, 0, W, H);
      ctx.lineWidth = ratio;
      for (const r of rects) {
        const isHeld = s.pressed.has(r.pitch);
        const wait = awaited.get(r.pitch);
        ctx.fillStyle = isHeld
          ? heldColour
          : (wait ?? (soundingLeft.has(r.pitch) ? leftColour : soundingRight.has(r.pitch) ? rightColour : r.black ? "#1a1922" : "#e8e6ef"));
        ctx.fillRect(r.x, 0, r.width, r.height);
        if (wait && !isHeld) {
          ctx.fillStyle = veil;
          ctx.fillRect(r.x, 0, r.width, r.height);
        }
        ctx.strokeStyle = r.black ? "#000" : "#8a8894";
        ctx.strokeRect(r.x + 0.5, 0.5, r.width - 1, r.height - 1);
      }

      circles = [];
      const ww = W / 52;
      const R = Math.min(ww * 0.34, H * 0.12);
      ctx.font = `600 ${Math.round(R * 1.35)}px system-ui, sans-serif`;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      for (const [pitch, b] of badges) {
        if (b.finger < 1) continue;
        const r = rects.find((k) => k.pitch === pitch)!;
        const cx = r.x + r.width / 2;
        const cy = r.height - R * (r.black ? 1.4 : 1.5);
        ctx.globalAlpha = b.fixed ? 1 : 0.5;
        ctx.fillStyle = badgeFill;
        ctx.beginPath();
        ctx.arc(cx, cy, R, 0, 2 * Math.PI);
        ctx.fill();
        ctx.fillStyle = badgeInk;
        ctx.fillText(String(b.finger), cx, cy + R * 0.05);
        ctx.globalAlpha = 1;
        circles.push({ pitch, cx, cy, r: R, time: b.time });
      }
    };

    let frame = requestAnimationFrame(function step() {
      draw();
      frame = requestAnimationFrame(step);
    });

    const onDown = (e: PointerEvent) => {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) return;
      const sx = el.width / box.width;
      const sy = el.height / box.height;
      const x = (e.clientX - box.left) * sx;
      const y = (e.clientY - box.top) * sy;
      for (const c of circles) {
        if (Math.hypot(x - c.cx, y - c.cy) > c.r) continue;
        const id = notes.current.findIndex((n) => n.note === c.pitch && n.time === c.time);
        if (id >= 0) {
          useEditorStore.setState({ fingerPicker: { id, x: box.left + c.cx / sx, y: box.top + c.cy / sy } });
          return;
        }
        break;
      }
      const pitch = keyAt(rects, x, y);
      if (pitch === null) return;
      held = pitch;
      void pressKey(pitch);
    };
    const onUp = () => {
      if (held === null) return;
      void releaseKey(held);
      held = null;
    };
    el.addEventListener("pointerdown", onDown);
    window.addEventListener("pointerup", onUp);
    return () => {
      cancelAnimationFrame(frame);
      el.removeEventListener("pointerdown", onDown);
      window.removeEventListener("pointerup", onUp);
    };
  }, []);

  return <canvas ref={canvas} aria-label="Keyboard" className="h-full w-full bg-bg-raised" />;
}
