// Finger numbers on the roll's notes, drawn on a 2D canvas above the note canvas.
import type { EditPreview } from "../stores/editor";
import type { Note } from "../types";
import { clampPitch, fingerBadge } from "./geometry";

export const badgeFill = "rgba(255,255,255,0.92)";
export const badgeInk = "#1a1922";

export function drawFingerBadges(ctx: CanvasRenderingContext2D, notes: readonly Note[], nowSeconds: number,
  scrollSpeed: number, cssWidth: number, cssHeight: number, ratio: number, preview: EditPreview | null): void {
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  notes.forEach((note, index) => {
    const moved = preview?.ids.has(index)
      ? { ...note, time: note.time + preview.deltaMs, note: clampPitch(note.note + preview.deltaPitch) }
      : note;
    const badge = fingerBadge(moved, cssWidth, cssHeight, nowSeconds, scrollSpeed);
    if (!badge || badge.cy + badge.r < 0 || badge.cy - badge.r > cssHeight) return;
    const r = badge.r * ratio;
    const cx = badge.cx * ratio;
    const cy = badge.cy * ratio;
    ctx.font = `600 ${Math.round(1.35 * r)}px system-ui, sans-serif`;
    ctx.globalAlpha = note.fingerFixed ? 1 : 0.5;
    ctx.fillStyle = badgeFill;
    ctx.beginPath();
    ctx.arc(cx, cy, r, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillStyle = badgeInk;
    ctx.fillText(String(note.finger), cx, cy + 0.05 * r);
    ctx.globalAlpha = 1;
  });
}
