// The roll's geometry as tables of cases.
import { describe, expect, it } from "vitest";
import {
  fingerBadge,
  hoverFade,
  isWhiteKey,
  keyGeometry,
  timeToY,
  whiteKeyIndex,
  yToTime,
} from "../../src/roll/geometry";
import type { Note } from "../../src/types";

describe("keys", () => {
  it.each([
    [21, true, 0],
    [22, false, 1],
    [23, true, 1],
    [24, true, 2],
    [25, false, 3],
    [60, true, 23],
    [61, false, 24],
    [64, true, 25],
    [65, true, 26],
    [107, true, 50],
    [108, true, 51],
  ])("pitch %i: white %s, index %i", (pitch, white, index) => {
    expect(isWhiteKey(pitch)).toBe(white);
    expect(whiteKeyIndex(pitch)).toBe(index);
  });

  it("counts 52 white keys from 21 to 108", () => {
    const whites = Array.from({ length: 88 }, (_, i) => i + 21).filter(isWhiteKey);
    expect(whites.map(whiteKeyIndex)).toEqual(Array.from({ length: 52 }, (_, i) => i));
  });

  const W = 10;
  it.each([
    [21, 520, { x: 0, width: 8 }],
    [22, 52 * W, { x: 0.8 * W, width: 0.6 * W }],
    [60, 520, { x: 230, width: 8 }],
    [61, 520, { x: 236, width: 6 }], // C#: 0.6 past C
    [63, 520, { x: 248, width: 6 }], // D#: 0.8 past D
    [66, 520, { x: 266.5, width: 6 }], // F#: 0.65 past F
    [68, 520, { x: 276.8, width: 6 }], // G#: 0.68 past G
    [70, 520, { x: 288, width: 6 }], // A#: 0.8 past A
    [108, 520, { x: 510, width: 8 }],
  ])("keyGeometry(%i, %i)", (pitch, width, geometry) => {
    const g = keyGeometry(pitch, width);
    expect(g.x).toBeCloseTo(geometry.x, 9);
    expect(g.width).toBeCloseTo(geometry.width, 9);
  });
});

describe("time", () => {
  it.each([
    // height, timeMs, now s, px/s, y
    [800, 2000, 2, 200, 800],
    [800, 3000, 2, 200, 600],
    [800, 1000, 2, 200, 1000],
    [400, 0, 0, 100, 400],
    [600, 6000, 1, 200, -400],
  ])("timeToY(%i, %i, %f, %i) = %f and back", (height, timeMs, now, speed, y) => {
    expect(timeToY(height, timeMs, now, speed)).toBeCloseTo(y, 9);
    expect(yToTime(y, height, now, speed)).toBeCloseTo(timeMs, 9);
  });
});

describe("fingerBadge", () => {
  const note = (finger: number, pitch = 60, time = 3000): Note => ({
    time,
    duration: 500,
    note: pitch,
    left: false,
    velocity: 64,
    finger,
  });
  it.each([
    [note(0), 1040, 800, null],
    [note(-1), 1040, 800, null],
    [note(1), 1040, 800, { cx: 469, cy: 800 - 200 - 6 - 3, r: 6 }],
    [note(5, 21, 2000), 5200, 800, { cx: 49, cy: 800 - 11 - 3, r: 11 }],
  ])("%j on %i x %i", (n, width, height, badge) => {
    const b = fingerBadge(n, width, height, 2, 200);
    if (badge === null) return expect(b).toBeNull();
    expect(b!.cx).toBeCloseTo(badge.cx, 9);
    expect(b!.cy).toBeCloseTo(badge.cy, 9);
    expect(b!.r).toBeCloseTo(badge.r, 9);
  });
});

describe("hoverFade", () => {
  it.each([
    [0, 1],
    [700, 1],
    [900, 0.5],
    [1100, 0],
    [5000, 0],
  ])("%i ms after the last move: %f", (since, alpha) => expect(hoverFade(1000, 1000 + since)).toBeCloseTo(alpha, 9));
});
