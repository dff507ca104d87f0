// Hit tests of the note editor, in CSS pixels of the roll with y downward.
import type { Note } from "../types";
import { fingerBadge, highestPitch, isWhiteKey, keyGeometry, lowestPitch, timeToY } from "./geometry";

export interface RollView {
  /** Box width and height, CSS px. */
  W: number;
  H: number;
  /** The playback clock, seconds. */
  t: number;
  /** CSS px per second. */
  v: number;
}

const edgeZone = 10; // px around a note's end edge that resizes it

/** The key under x: a black key where columns overlap, else the white key, else the nearest white key. */
export function pitchAtX(x: number, W: number): number | null {
  if (x < 0 || x > W) return null;
  let white: number | null = null;
  let nearest: number | null = null;
  let nearestDistance = Infinity;
  for (let p = lowestPitch; p <= highestPitch; p++) {
    const k = keyGeometry(p, W);
    const inside = x >= k.x && x <= k.x + k.width;
    if (!isWhiteKey(p)) {
      if (inside) return p;
      continue;
    }
    if (inside && white === null) white = p;
    const distance = Math.min(Math.abs(x - k.x), Math.abs(x - (k.x + k.width)));
    if (distance < nearestDistance) {
      nearestDistance = distance;
      nearest = p;
    }
  }
  return white ?? nearest;
}

const span = (n: Note, view: RollView) => ({
  yStart: timeToY(view.H, n.time, view.t, view.v),
  yEnd: timeToY(view.H, n.time + n.duration, view.t, view.v),
});

export function noteAtPoint(notes: readonly (Note | undefined)[], x: number, y: number, view: RollView):
  { index: number; edge: boolean } | null {
  for (let i = notes.length - 1; i >= 0; i--) {
    const n = notes[i];
    if (!n) continue;
    const k = keyGeometry(n.note, view.W);
    if (x < k.x || x > k.x + k.width) continue;
    const { yStart, yEnd } = span(n, view);
    if (y >= yEnd - edgeZone && y <= yStart) return { index: i, edge: y < yEnd + edgeZone };
  }
  return null;
}

export function notesInBox(notes: readonly Note[], box: { x1: number; y1: number; x2: number; y2: number }, view: RollView): number[] {
  const xmin = Math.min(box.x1, box.x2);
  const xmax = Math.max(box.x1, box.x2);
  const ymin = Math.min(box.y1, box.y2);
  const ymax = Math.max(box.y1, box.y2);
  const found: number[] = [];
  notes.forEach((n, i) => {
    const k = keyGeometry(n.note, view.W);
    const { yStart, yEnd } = span(n, view);
    if (k.x + k.width >= xmin && k.x <= xmax && yStart >= ymin && yEnd <= ymax) found.push(i);
  });
  return found;
}

export function fingerBadgeAtPoint(notes: readonly Note[], x: number, y: number, view: RollView): number | null {
  for (let i = notes.length - 1; i >= 0; i--) {
    const b = fingerBadge(notes[i]!, view.W, view.H, view.t, view.v);
    if (b && (x - b.cx) ** 2 + (y - b.cy) ** 2 <= b.r * b.r) return i;
  }
  return null;
}

/** Milliseconds of song time for a vertical drag of dy CSS px (up is later), whole, halves upward. */
export const dragMs = (dy: number, v: number) => Math.floor((-dy / v) * 1000 + 0.5);
