// Finger numbers on the roll's notes, drawn on a 2D canvas above the note canvas.
import type { EditPreview } from "../stores/editor";
import type { Note } from "../types";
import { clampPitch, fingerBadge } from "./geometry";

export const badgeFill = "rgba(255,255,255,0.92)";
export const badgeInk = "#1a1922";

/** The five badges drawn once at one radius (device px): drawing a picture is far cheaper than a disc and
 *  a digit per note when thousands are in view. */
let sprites: { r: number; images: HTMLCanvasElement[] } | null = null;

function badgeSprites(r: number): HTMLCanvasElement[] {
  if (sprites?.r === r) return sprites.images;
  const side = Math.ceil(2 * r) + 2;
  const images = [1, 2, 3, 4, 5].map((finger) => {
    const c = document.createElement("canvas");
    c.width = c.height = side;
    const g = c.getContext("2d");
    if (!g) return c;
    g.fillStyle = badgeFill;
    g.beginPath();
    g.arc(side / 2, side / 2, r, 0, 2 * Math.PI);
    g.fill();
    g.font = `600 ${Math.round(1.35 * r)}px system-ui, sans-serif`;
    g.textAlign = "center";
    g.textBaseline = "middle";
    g.fillStyle = badgeInk;
    g.fillText(String(finger), side / 2, side / 2 + 0.05 * r);
    return c;
  });
  sprites = { r, images };
  return images;
}

export function drawFingerBadges(ctx: CanvasRenderingContext2D, notes: readonly Note[], nowSeconds: number,
  scrollSpeed: number, cssWidth: number, cssHeight: number, ratio: number, preview: EditPreview | null): void {
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  notes.forEach((note, index) => {
    const moved = preview?.ids.has(index)
      ? { ...note, time: note.time + preview.deltaMs, note: clampPitch(note.note + preview.deltaPitch) }
      : note;
    const badge = fingerBadge(moved, cssWidth, cssHeight, nowSeconds, scrollSpeed);
    if (!badge || badge.cy + badge.r < 0 || badge.cy - badge.r > cssHeight) return;
    const r = badge.r * ratio;
    const image = badgeSprites(r)[Math.min(5, note.finger) - 1]!;
    ctx.globalAlpha = note.fingerFixed ? 1 : 0.5;
    ctx.drawImage(image, badge.cx * ratio - image.width / 2, badge.cy * ratio - image.height / 2);
    ctx.globalAlpha = 1;
  });
}
