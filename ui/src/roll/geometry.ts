// One mapping of pitch and time to the piano roll's columns and rows, shared by every layer that draws on
// or hit-tests the roll. Widths are in whatever unit the caller gives (device or CSS pixels).
import type { Note } from "../types";

export const lowestPitch = 21; // A0
export const highestPitch = 108; // C8
export const whiteKeyCount = 52;

const whitePitchClasses = new Set([0, 2, 4, 5, 7, 9, 11]);
/** White keys counted from A within an octave that starts at A. */
const whiteFromA = [0, 1, 1, 2, 3, 3, 4, 4, 5, 6, 6, 7];
/** Where a black key starts, in white keys from the left edge of the white key on its left. */
const blackOffset: Record<number, number> = { 1: 0.6, 3: 0.8, 6: 0.65, 8: 0.68, 10: 0.8 };
const whiteKeyGap = 2; // units on a white key's right

export function isWhiteKey(pitch: number): boolean {
  return whitePitchClasses.has(((pitch % 12) + 12) % 12);
}

/** A white key's place among the 52 (A0 is 0); a black key gets the index of the white key to its right. */
export function whiteKeyIndex(pitch: number): number {
  const i = pitch - lowestPitch;
  return 7 * Math.floor(i / 12) + whiteFromA[((i % 12) + 12) % 12]!;
}

export function keyGeometry(pitch: number, width: number): { x: number; width: number } {
  const w = width / whiteKeyCount;
  const index = whiteKeyIndex(pitch);
  if (isWhiteKey(pitch)) return { x: index * w, width: w - whiteKeyGap };
  return { x: (index - 1 + blackOffset[((pitch % 12) + 12) % 12]!) * w, width: 0.6 * w };
}

/** Distance of a song time from the top of a roll `height` high; now lies on the bottom edge. */
export function timeToY(height: number, timeMs: number, nowSeconds: number, pxPerSecond: number): number {
  return height - (timeMs / 1000 - nowSeconds) * pxPerSecond;
}

/** The song time in milliseconds at distance y from the top. */
export function yToTime(y: number, height: number, nowSeconds: number, pxPerSecond: number): number {
  return (nowSeconds + (height - y) / pxPerSecond) * 1000;
}

const maxBadgeRadius = 11; // CSS px
const badgeLift = 3; // CSS px above the note's bottom edge

/** The finger-number disc of a note, in CSS pixels, or null for a note without a finger. */
export function fingerBadge(note: Note, width: number, height: number, nowSeconds: number, pxPerSecond: number):
  { cx: number; cy: number; r: number } | null {
  if (note.finger < 1) return null;
  const r = Math.min((0.3 * width) / whiteKeyCount, maxBadgeRadius);
  const key = keyGeometry(note.note, width);
  return { cx: key.x + key.width / 2, cy: timeToY(height, note.time, nowSeconds, pxPerSecond) - r - badgeLift, r };
}

const hoverHoldMs = 700;
const hoverFadeMs = 400;

/** Strength of the hover column: full for 700 ms after the pointer's last move, then fading over 400 ms. */
export function hoverFade(hoverAt: number, now: number = performance.now()): number {
  return 1 - Math.min(1, Math.max(0, (now - hoverAt - hoverHoldMs) / hoverFadeMs));
}

export function clampPitch(pitch: number): number {
  return Math.min(highestPitch, Math.max(lowestPitch, pitch));
}
