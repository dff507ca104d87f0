// What one frame of the note canvas holds, and the on-screen keyboard's keys and sounding notes.
import { describe, expect, it } from "vitest";
import { BadgeList, buildBadges } from "../../src/roll/badges";
import { buildRollInstances, flareAlpha, InstanceList, Kind, noteSeed, type RollFrame } from "../../src/roll/instances";
import { keyAt, keyRects, soundingNotes } from "../../src/roll/keyboard";
import type { Chord, Note } from "../../src/types";

const note = (time: number, duration: number, pitch: number, left = false): Note => ({
  time,
  duration,
  note: pitch,
  left,
  velocity: 64,
  finger: 0,
});
const frame = (fields: Partial<RollFrame>): RollFrame => ({
  notes: [],
  time: 2,
  speed: 200,
  width: 520,
  height: 800,
  scale: 1,
  ...fields,
});
const build = (f: RollFrame) => {
  const list = new InstanceList();
  buildRollInstances(list, f);
  return Array.from({ length: list.count }, (_, i) => list.at(i));
};

describe("roll frame", () => {
  it("holds eight octave lines and the haze with no notes", () => {
    const quads = build(frame({}));
    expect(quads.map((q) => q.kind)).toEqual([...Array(8).fill(Kind.fill), Kind.haze]);
    expect(quads.slice(0, 8).map((q) => q.x)).toEqual([2, 9, 16, 23, 30, 37, 44, 51].map((i) => i * 10));
    expect(quads[8]).toMatchObject({ x: 0, y: 0, width: 520, height: 160 });
  });

  it("adds the hover column only while it shows", () => {
    expect(build(frame({ hoverPitch: 60, hoverAlpha: 0 })).length).toBe(9);
    expect(build(frame({ hoverPitch: 60, hoverAlpha: 0.5 }))[8]).toMatchObject({ x: 230, width: 8, alpha: 0.5, kind: Kind.fill });
  });

  it.each([
    ["ahead of now", note(3000, 500, 60), { y: 200, height: 100, energy: 0.5 * (1 - 200 / 280), flare: false }],
    ["sounding", note(1900, 500, 60), { y: -20, height: 100, energy: 1, flare: true }],
    ["shorter than 50 ms", note(1980, 10, 60), { y: -4, height: 10, energy: 1, flare: true }],
    ["35 % of the height up", note(3400, 100, 60), { y: 280, height: 20, energy: 0, flare: false }],
  ])("a note %s", (_, n, expected) => {
    const quads = build(frame({ notes: [n] })).slice(9);
    expect(quads[0]!.kind).toBe(Kind.note);
    expect(quads[0]!.y).toBeCloseTo(expected.y, 4);
    expect(quads[0]!.height).toBeCloseTo(expected.height, 4);
    expect(quads[0]!.energy).toBeCloseTo(expected.energy, 5);
    expect(quads[0]!.pad).toBeCloseTo(18 + 8 * expected.energy, 4);
    expect(quads.length).toBe(expected.flare ? 2 : 1);
  });

  it.each([
    ["passed below the bottom edge", note(1000, 400, 60)],
    ["above the top edge", note(6100, 400, 60)],
  ])("a note %s yields nothing", (_, n) => expect(build(frame({ notes: [n] })).length).toBe(9));

  it("outlines a selected note beneath it and gives dragged notes no flare", () => {
    const notes = [note(1900, 500, 60), note(1900, 500, 64, true)];
    const quads = build(frame({ notes, selected: new Set([1]), preview: { ids: new Set([0]), deltaMs: 0, deltaPitch: 100, deltaDurationMs: 0 } })).slice(9);
    expect(quads.map((q) => q.kind)).toEqual([Kind.note, Kind.fill, Kind.note, Kind.flare]);
    expect(quads[0]!.x).toBe(510); // pitch clamped to 108
    expect(quads[1]).toMatchObject({ x: 250 - 2, width: 8 + 4, rgb: [1, 0.85, 0.2].map(Math.fround) });
    expect(quads[2]!.rgb).toEqual([0.078, 0.722, 0.651].map(Math.fround));
  });

  it.each([
    [0, 0],
    [1, 856 / 1009],
  ])("note %i has seed %f", (i, seed) => expect(noteSeed(i)).toBeCloseTo(seed, 12));

  it.each([
    [0, 0],
    [60, 0.5 + 0.5 * Math.exp(-60 / 700)],
    [100000, 0.5],
  ])("a flare %i ms in has alpha %f", (t, a) => expect(flareAlpha(t)).toBeCloseTo(a, 6));

  it("grows its array by half again when full", () => {
    const list = new InstanceList();
    const notes = Array.from({ length: 400 }, (_, i) => note(2000 + i, 100, 60));
    buildRollInstances(list, frame({ notes }));
    expect(list.count).toBe(8 + 1 + 400 + 1); // lines, haze, notes, the flare of the one sounding
    // 256 to ceil(1.5 x 257) = 386, then to ceil(1.5 x 387) = 581.
    expect(list.data.length / 12).toBe(581);
  });
});

describe("finger badges", () => {
  const fingered = (time: number, pitch: number, finger: number, fingerFixed?: boolean): Note => ({
    ...note(time, 300, pitch),
    finger,
    ...(fingerFixed ? { fingerFixed } : {}),
  });
  const badges = (f: RollFrame) => {
    const list = new BadgeList();
    buildBadges(list, f);
    return { radius: list.radius, badges: Array.from({ length: list.count }, (_, i) => Array.from(list.data.subarray(4 * i, 4 * i + 4))) };
  };
  // 1040 CSS px wide: badges of radius 6 (14 device px pictures at ratio 1), C4 centred at x 469; 200 px a
  // second, so a note half a second ahead has its badge's centre 100 + 6 + 3 px above the bottom edge.
  const wide = { width: 1040, height: 800 };
  const hidpi = { width: 2080, height: 1600, scale: 2, speed: 400 };
  it.each([
    ["a fixed finger, opaque", [fingered(2500, 60, 3, true)], wide, 6, [[469, 109, 3, 1]]],
    ["a suggested finger, half transparent", [fingered(2500, 60, 2)], wide, 6, [[469, 109, 2, 0.5]]],
    ["at ratio 2, in device pixels", [fingered(2500, 60, 3, true)], hidpi, 12, [[938, 218, 3, 1]]],
    ["a fraction of a pixel snapped so the picture shows one to one", [fingered(2501, 60, 1, true)], wide, 6, [[469, 109, 1, 1]]],
    ["no finger, no badge", [fingered(2500, 60, 0)], wide, 0, []],
    ["a finger above five shown as five", [fingered(2500, 60, 7, true)], wide, 6, [[469, 109, 5, 1]]],
    ["out of view above, none", [fingered(7000, 60, 3, true)], wide, 0, []],
    ["a disc partly in view at the top is kept", [fingered(5970, 60, 4, true)], wide, 6, [[469, 803, 4, 1]]],
  ] as const)("%s", (_, notes, size, radius, expected) => {
    expect(badges(frame({ notes, ...size }))).toEqual({ radius, badges: expected });
  });

  it("shows a dragged note's badge where the drag puts it", () => {
    const notes = [fingered(2500, 60, 3, true), fingered(2500, 64, 1, true)];
    const preview = { ids: new Set([0]), deltaMs: 500, deltaPitch: 2, deltaDurationMs: 0 };
    // D4 lies one white key right of C4; half a second later is 100 px higher.
    expect(badges(frame({ notes, ...wide, preview })).badges.map((b) => b.slice(0, 2))).toEqual([[489, 209], [509, 109]]);
  });

  it("grows past its first size", () => {
    const notes = Array.from({ length: 700 }, (_, i) => fingered(2500 + (i % 10), 21 + (i % 88), 1 + (i % 5), true));
    expect(badges(frame({ notes, ...wide })).badges.length).toBe(700);
  });
});

describe("keyboard", () => {
  const rects = keyRects(520, 100);
  it("lays out 52 white keys, then 36 black", () => {
    expect(rects.length).toBe(88);
    expect(rects.slice(0, 52).every((r) => !r.black)).toBe(true);
    expect(rects.find((r) => r.pitch === 61)).toMatchObject({ x: 240 - 0.8 - 3, width: 6, height: 62 });
  });

  it.each([
    [5, 99, 21], // A0
    [10, 99, 21], // the edge of A0 and B0 goes to the lower key
    [240, 30, 61], // C#4 over C4 and D4
    [240, 80, 60], // below the black key
    [600, 10, null],
    [5, 101, null],
  ])("(%f, %f) presses %j", (x, y, pitch) => expect(keyAt(rects, x, y)).toBe(pitch));

  const chords: Chord[] = Array.from({ length: 20 }, (_, i) => ({ time: i * 100, notes: [note(i * 100, 250, 60 + (i % 3))] }));
  it.each([
    [14, 1350, [60, 61]], // chords 12 and 13 sound at 1350; chord 11 has just ended
    [14, 50, []], // chord 0 lies more than 12 chords back
    [0, 0, []],
    [25, 1950, [60, 61]], // past the last chord
  ])("next chord %i at %i ms sounds %j", (next, t, pitches) =>
    expect([...soundingNotes(chords, next, t).keys()].sort()).toEqual([...pitches].sort()));
});
