// Turns the notes sounding at the playback position into splats of hand-coloured dye and upward force at the
// bottom edge of the fluid canvas, so coloured smoke rises from the keys being played.
import { keyGeometry } from "../roll/geometry";
import type { Note } from "../types";

export const emitterSettings = {
  baseColor: 0.1,
  gapChance: 0.1,
  speedMin: 15,
  speedMax: 50,
  radiusMin: 0.012,
  radiusMax: 0.03,
  angleSpread: 1.4,
  jitterX: 0.015,
  jitterY: 0.035,
};
const splatHeight = 0.02;
const sidewaysShare = 0.4;

/** What the emitter needs of the simulation. */
export interface SplatTarget {
  splat(x: number, y: number, colour: { r: number; g: number; b: number }, dx: number, dy: number, radius?: number): void;
}

export class FluidEmitter {
  private readonly sorted: Note[];
  private readonly hue: Float32Array;
  private readonly intensity: Float32Array;
  private readonly longest: number;

  constructor(notes: readonly Note[], private readonly random: () => number = Math.random) {
    this.sorted = [...notes].sort((a, b) => a.time - b.time);
    this.hue = new Float32Array(this.sorted.length);
    this.intensity = new Float32Array(this.sorted.length);
    for (let i = 0; i < this.sorted.length; i++) {
      this.hue[i] = -0.06 + random() * 0.12;
      this.intensity[i] = 0.8 + random() * 0.4;
    }
    this.longest = this.sorted.reduce((m, n) => Math.max(m, n.duration), 0);
  }

  /** Splats for the notes sounding at nowMs on a canvas `width` CSS pixels wide. */
  emit(target: SplatTarget, nowMs: number, width: number): void {
    const s = emitterSettings;
    const notes = this.sorted;
    const from = nowMs - this.longest;
    let lo = 0;
    let hi = notes.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (notes[mid]!.time >= from) hi = mid;
      else lo = mid + 1;
    }
    const random = this.random;
    for (let i = lo; i < notes.length && notes[i]!.time <= nowMs; i++) {
      const n = notes[i]!;
      if (nowMs > n.time + n.duration || random() < s.gapChance) continue;
      const key = keyGeometry(n.note, width);
      const x = (key.x + key.width / 2) / width;
      const b = s.baseColor * this.intensity[i]!;
      const h = this.hue[i]!;
      const colour = n.left
        ? { r: Math.max(0, 0.5 * h) * b, g: (0.32 + h) * b, b: (0.38 - 0.5 * h) * b }
        : { r: (0.48 + h) * b, g: 0.08 * b, b: (0.32 - 0.5 * h) * b };
      const angle = (random() - 0.5) * s.angleSpread;
      const speed = s.speedMin + random() * (s.speedMax - s.speedMin);
      const px = x + (random() - 0.5) * 2 * s.jitterX;
      const py = splatHeight + (random() - 0.5) * 2 * s.jitterY;
      const radius = s.radiusMin + random() * (s.radiusMax - s.radiusMin);
      target.splat(px, py, colour, Math.sin(angle) * speed * sidewaysShare, Math.cos(angle) * speed, radius);
    }
  }
}
