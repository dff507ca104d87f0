// What one frame of the note canvas holds: a list of quads (octave lines, hover column, haze, selection
// outlines, notes and flares), 12 floats each, in device pixels with y upward.
import type { Note } from "../types";
import type { EditPreview } from "../stores/editor";
import { clampPitch, keyGeometry, whiteKeyCount, whiteKeyIndex } from "./geometry";
import type { ParticleSystem } from "./particles";

export const floatsPerInstance = 12;
export const Kind = { fill: 0, note: 1, haze: 2, flare: 3 } as const;

export type Rgb = readonly [number, number, number];
export const colours = {
  left: [0.078, 0.722, 0.651] as Rgb,
  right: [0.859, 0.153, 0.467] as Rgb,
  burst: [0.98, 0.8, 0.08] as Rgb,
  selection: [1, 0.85, 0.2] as Rgb,
  octave: [0.34, 0.34, 0.42] as Rgb,
  hover: [0.3, 0.3, 0.38] as Rgb,
  haze: [0.6, 0.74, 0.82] as Rgb,
};

const minNoteMs = 50; // a note is drawn at least this long
const hazeShare = 0.2; // of the height
const flareShare = 0.3; // of the height
const energyReach = 0.35; // of the height above now where a note starts to glow
const flareRiseMs = 60;
const flareSettleMs = 700;

export interface RollFrame {
  notes: readonly Note[];
  /** The playback clock, seconds. */
  time: number;
  /** Device pixels per second of song time. */
  speed: number;
  width: number;
  height: number;
  /** Device pixel ratio. */
  scale: number;
  /** The particles, given only while the fluid effect is on. */
  particles?: ParticleSystem;
  selected?: ReadonlySet<number>;
  hoverPitch?: number | null;
  hoverAlpha?: number;
  preview?: EditPreview | null;
  /** Finger numbers are drawn over the notes. */
  fingers?: boolean;
}

/** A growing float array of instances that is refilled every frame and never shrinks. */
export class InstanceList {
  data = new Float32Array(256 * floatsPerInstance);
  count = 0;

  push(x: number, y: number, w: number, h: number, rgb: Rgb, alpha: number, kind: number, seed = 0, energy = 0, pad = 0): void {
    const needed = this.count + 1;
    if (needed * floatsPerInstance > this.data.length) {
      const grown = new Float32Array(Math.ceil(1.5 * needed) * floatsPerInstance);
      grown.set(this.data);
      this.data = grown;
    }
    const o = this.count * floatsPerInstance;
    const d = this.data;
    d[o] = x;
    d[o + 1] = y;
    d[o + 2] = w;
    d[o + 3] = h;
    d[o + 4] = rgb[0];
    d[o + 5] = rgb[1];
    d[o + 6] = rgb[2];
    d[o + 7] = alpha;
    d[o + 8] = kind;
    d[o + 9] = seed;
    d[o + 10] = energy;
    d[o + 11] = pad;
    this.count = needed;
  }

  /** Instance i as an object, for tests and hit checks. */
  at(i: number) {
    const d = this.data.subarray(i * floatsPerInstance, (i + 1) * floatsPerInstance);
    return { x: d[0]!, y: d[1]!, width: d[2]!, height: d[3]!, rgb: [d[4]!, d[5]!, d[6]!], alpha: d[7]!, kind: d[8]!, seed: d[9]!, energy: d[10]!, pad: d[11]! };
  }
}

export const noteSeed = (index: number) => ((index * 7919) % 1009) / 1009;

/** The alpha of a sounding note's flare, t milliseconds after the note began. */
export const flareAlpha = (t: number) => Math.min(1, t / flareRiseMs) * (0.5 + 0.5 * Math.exp(-t / flareSettleMs));

/** Refills `list` with the quads of one frame, in drawing order. */
export function buildRollInstances(list: InstanceList, f: RollFrame): void {
  list.count = 0;
  const keyWidth = f.width / whiteKeyCount;
  for (let c = 24; c <= 108; c += 12) {
    list.push(whiteKeyIndex(c) * keyWidth, 0, f.scale, f.height, colours.octave, 0.7, Kind.fill);
  }
  const hoverAlpha = f.hoverAlpha ?? 1;
  if (f.hoverPitch != null && hoverAlpha > 0) {
    const k = keyGeometry(f.hoverPitch, f.width);
    list.push(k.x, 0, k.width, f.height, colours.hover, hoverAlpha, Kind.fill);
  }
  list.push(0, 0, f.width, hazeShare * f.height, colours.haze, 1, Kind.haze);

  const nowMs = f.time * 1000;
  const preview = f.preview ?? null;
  f.notes.forEach((note, index) => {
    let time = note.time;
    let duration = note.duration;
    let pitch = note.note;
    const dragged = preview?.ids.has(index) ?? false;
    if (dragged && preview) {
      time += preview.deltaMs;
      duration += preview.deltaDurationMs;
      pitch = clampPitch(pitch + preview.deltaPitch);
    }
    const y = ((time - nowMs) * f.speed) / 1000;
    const h = (Math.max(minNoteMs, duration) * f.speed) / 1000;
    if (y + h < 0 || y > f.height) return;
    const k = keyGeometry(pitch, f.width);
    const rgb = note.left ? colours.left : colours.right;
    const sounding = y <= 0 && y + h > 0;
    const energy = sounding ? 1 : 0.5 * Math.max(0, 1 - y / (energyReach * f.height));
    if (f.selected?.has(index)) {
      const s = 2 * f.scale;
      list.push(k.x - s, y - s, k.width + 2 * s, h + 2 * s, colours.selection, 1, Kind.fill);
    }
    list.push(k.x, y, k.width, h, rgb, 1, Kind.note, noteSeed(index), energy, (18 + 8 * energy) * f.scale);
    if (sounding && !dragged) {
      list.push(k.x - k.width, 0, 3 * k.width, flareShare * f.height, rgb, flareAlpha(nowMs - time), Kind.flare);
    }
  });
}
