// The on-screen keyboard's pure parts: key rectangles in backing pixels, the notes sounding for one hand,
// and the key under a point.
import type { Chord, Note } from "../types";
import { highestPitch, isWhiteKey, lowestPitch, whiteKeyCount, whiteKeyIndex } from "./geometry";

export interface KeyRect {
  pitch: number;
  x: number;
  width: number;
  height: number;
  black: boolean;
}

/** Where a black key's centre sits relative to the boundary of the white keys around it. */
const blackCentre: Record<number, number> = { 1: -0.08, 3: 0.08, 6: -0.08, 8: 0, 10: 0.08 };
const soundingReach = 12; // chords before a hand's next chord that may still sound

/** White keys in ascending pitch, then black keys. */
export function keyRects(width: number, height: number): KeyRect[] {
  const ww = width / whiteKeyCount;
  const bw = 0.6 * ww;
  const bh = 0.62 * height;
  const whites: KeyRect[] = [];
  const blacks: KeyRect[] = [];
  for (let pitch = lowestPitch; pitch <= highestPitch; pitch++) {
    const index = whiteKeyIndex(pitch);
    if (isWhiteKey(pitch)) whites.push({ pitch, x: index * ww, width: ww, height, black: false });
    else blacks.push({ pitch, x: index * ww + blackCentre[pitch % 12]! * ww - bw / 2, width: bw, height: bh, black: true });
  }
  return [...whites, ...blacks];
}

/** The key under a point: a black key wins over a white one, of two white keys the first (the lower). */
export function keyAt(rects: readonly KeyRect[], x: number, y: number): number | null {
  let found: KeyRect | null = null;
  for (const r of rects) {
    if (x < r.x || x > r.x + r.width || y < 0 || y > r.height) continue;
    if (!found || (r.black && !found.black)) found = r;
  }
  return found?.pitch ?? null;
}

/** The notes of one hand sounding at timeMs, among the 12 chords before its next chord; a later chord's
 *  note replaces an earlier one of the same pitch. */
export function soundingNotes(chords: readonly Chord[], nextIndex: number, timeMs: number): Map<number, Note> {
  const sounding = new Map<number, Note>();
  for (let i = Math.max(0, nextIndex - soundingReach); i < Math.min(nextIndex, chords.length); i++) {
    for (const n of chords[i]!.notes) {
      if (n.time <= timeMs && timeMs < n.time + n.duration) sounding.set(n.note, n);
    }
  }
  return sounding;
}
