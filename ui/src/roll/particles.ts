// Glittering particles that burst from a key when its note reaches the bottom edge of the roll or the key is
// pressed, moved on the CPU by their own velocity, a drag, a constant lift and a divergence-free flow of curl
// noise. Device pixels of the note canvas, y upward from the bottom edge; times in seconds.
import type { Note } from "../types";
import { keyGeometry } from "./geometry";
import { colours, type Rgb } from "./instances";

export const maxParticles = 12000;
/** Floats per particle record: x, y, size, alpha; tint r, g, b, phase; soft, depth, reserved, base alpha. */
export const particleFloats = 12;

export interface Preset {
  count: number;
  radius: number;
  expandMin: number;
  expandMax: number;
  lifeMin: number;
  lifeMax: number;
  sizeMin: number;
  sizeMax: number;
  alpha: number;
  soft: number;
  ride: number;
  drag: number;
}

// Lengths in pixels and speeds in pixels per second (each times the pixel ratio), lives in seconds.
export const presets = {
  dustBurst: {
    count: 320, radius: 6, expandMin: 60, expandMax: 100, riseMin: 110, riseMax: 200, drift: 40,
    lifeMin: 1.2, lifeMax: 2.4, sizeMin: 0.9, sizeMax: 1.9, alpha: 1, soft: 0.3, ride: 1, drag: 1.3,
  },
  sparkBurst: {
    count: 14, radius: 4, expandMin: 120, expandMax: 420,
    lifeMin: 0.7, lifeMax: 1.8, sizeMin: 1.4, sizeMax: 3, alpha: 1, soft: 0, ride: 0.5, drag: 1.6,
  },
  sustainDust: {
    count: 40, radius: 4, expandMin: 25, expandMax: 45, riseMin: 40, riseMax: 90, drift: 40,
    lifeMin: 0.9, lifeMax: 1.8, sizeMin: 0.9, sizeMax: 1.9, alpha: 0.6, soft: 0.3, ride: 1, drag: 1.3,
  },
} as const;

const skipGapMs = 400; // a longer step between frames (a stall or a seek) emits nothing
const sustainRate = 3; // chance per second that a sounding note sheds dust
const sustainLookback = 63;
const originHeight = 8;
const lift = 18; // pixels per second
const sinkLimit = -20;
const pressScale = 0.8;

/** Value noise: a hash per lattice corner, mixed with smoothstep weights along x, then y, then z. */
function latticeHash(a: number, b: number, c: number): number {
  let h = (Math.imul(a, 374761393) + Math.imul(b, 668265263) + Math.imul(c, 2246822519)) | 0;
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  h ^= h >>> 16;
  return (h >>> 0) / 4294967296;
}

export function valueNoise(x: number, y: number, z: number): number {
  const xi = Math.floor(x);
  const yi = Math.floor(y);
  const zi = Math.floor(z);
  const fx = x - xi;
  const fy = y - yi;
  const fz = z - zi;
  const sx = fx * fx * (3 - 2 * fx);
  const sy = fy * fy * (3 - 2 * fy);
  const sz = fz * fz * (3 - 2 * fz);
  const x00 = lerp(latticeHash(xi, yi, zi), latticeHash(xi + 1, yi, zi), sx);
  const x10 = lerp(latticeHash(xi, yi + 1, zi), latticeHash(xi + 1, yi + 1, zi), sx);
  const x01 = lerp(latticeHash(xi, yi, zi + 1), latticeHash(xi + 1, yi, zi + 1), sx);
  const x11 = lerp(latticeHash(xi, yi + 1, zi + 1), latticeHash(xi + 1, yi + 1, zi + 1), sx);
  return lerp(lerp(x00, x10, sy), lerp(x01, x11, sy), sz);
}

const lerp = (a: number, b: number, t: number) => a + (b - a) * t;

/** A grid of stream-function values whose curl gives the particles' flow. */
export class FlowField {
  cols = 0;
  rows = 0;
  cell = 10;
  psi = new Float32Array(0);
  private width = 0;
  private height = 0;

  update(width: number, height: number, dpr: number, clock: number): void {
    const cell = 10 * dpr;
    const cols = Math.ceil(width / cell) + 3;
    const rows = Math.ceil(height / cell) + 3;
    if (cols !== this.cols || rows !== this.rows) {
      this.psi = new Float32Array(cols * rows);
      this.cols = cols;
      this.rows = rows;
    }
    this.cell = cell;
    this.width = width;
    this.height = height;
    const broad = 160 * dpr;
    const fine = 34 * dpr;
    const slow = 0.3 * clock;
    const fast = 0.9 * clock;
    for (let r = 0; r < rows; r++) {
      const py = (r - 1) * cell;
      for (let c = 0; c < cols; c++) {
        const px = (c - 1) * cell;
        this.psi[r * cols + c] =
          (valueNoise(px / broad, py / broad, slow) - 0.5) * 9000 * dpr +
          (valueNoise(px / fine + 31, py / fine + 17, fast) - 0.5) * 1600 * dpr;
      }
    }
  }

  /** Writes the flow velocity at (x, y) for a particle at `depth` into out[0], out[1]. */
  velocity(x: number, y: number, depth: number, out: Float32Array | number[]): void {
    const { cell, cols, rows, psi } = this;
    if (y > this.height || cols < 4 || rows < 4) {
      out[0] = 0;
      out[1] = 0;
      return;
    }
    const gx = x / cell + 1 + 2.5 * depth;
    const gy = y / cell + 1 + 1.75 * depth;
    const i = Math.min(cols - 3, Math.max(1, Math.floor(gx)));
    const j = Math.min(rows - 3, Math.max(1, Math.floor(gy)));
    const fx = Math.min(1, Math.max(0, gx - i));
    const fy = Math.min(1, Math.max(0, gy - j));
    const p00 = psi[j * cols + i]!;
    const p10 = psi[j * cols + i + 1]!;
    const p01 = psi[(j + 1) * cols + i]!;
    const p11 = psi[(j + 1) * cols + i + 1]!;
    const ddx = (p10 - p00) * (1 - fy) + (p11 - p01) * fy;
    const ddy = (p01 - p00) * (1 - fx) + (p11 - p10) * fx;
    let scale = 1;
    const edge = Math.min(x, this.width - x);
    if (edge < 2 * cell) scale = Math.max(0, edge / (2 * cell));
    out[0] = ddy * scale;
    out[1] = -ddx * scale;
  }
}

export class ParticleSystem {
  /** The live particles' records, 12 floats each; the first `count` are live. */
  readonly data = new Float32Array(maxParticles * particleFloats);
  count = 0;
  private readonly vx = new Float32Array(maxParticles);
  private readonly vy = new Float32Array(maxParticles);
  private readonly life = new Float32Array(maxParticles);
  private readonly wholeLife = new Float32Array(maxParticles);
  private readonly ride = new Float32Array(maxParticles);
  private readonly drag = new Float32Array(maxParticles);
  readonly flow = new FlowField();
  private readonly scratch = new Float32Array(2);
  private notesSeen: readonly Note[] | null = null;
  private sorted: Note[] = [];
  private lastMs: number | null = null;
  private clock = 0;

  constructor(private readonly random: () => number = Math.random) {}

  update(notes: readonly Note[], nowMs: number, playing: boolean, dt: number, width: number, height: number, dpr: number): void {
    if (notes !== this.notesSeen) {
      this.notesSeen = notes;
      this.sorted = [...notes].sort((a, b) => a.time - b.time);
    }
    const prev = this.lastMs;
    this.lastMs = nowMs;
    this.clock += dt;
    if (playing && prev !== null && nowMs - prev > 0 && nowMs - prev < skipGapMs) this.emit(prev, nowMs, dt, width, dpr);
    if (this.count > 0) {
      this.flow.update(width, height, dpr, this.clock);
      this.integrate(dt, dpr);
    }
  }

  /** A key-press burst in the press colour. */
  press(pitch: number, width: number, dpr: number): void {
    this.burst(pitch, colours.burst, pressScale, width, dpr);
  }

  private emit(prev: number, now: number, dt: number, width: number, dpr: number): void {
    const notes = this.sorted;
    let lo = 0;
    let hi = notes.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (notes[mid]!.time > prev) hi = mid;
      else lo = mid + 1;
    }
    const first = lo;
    for (let i = first; i < notes.length && notes[i]!.time <= now; i++) {
      const n = notes[i]!;
      this.burst(n.note, n.left ? colours.left : colours.right, 0.6 + n.velocity / 127, width, dpr);
    }
    const s = presets.sustainDust;
    for (let i = first - 1; i >= Math.max(0, first - sustainLookback); i--) {
      const n = notes[i]!;
      if (n.time + n.duration < now || this.random() >= sustainRate * dt) continue;
      const drift = (this.random() - 0.5) * 2 * s.drift * dpr;
      const rise = (s.riseMin + this.random() * (s.riseMax - s.riseMin)) * dpr;
      this.spawn(n.note, n.left ? colours.left : colours.right, s, 1, drift, rise, width, dpr);
    }
  }

  private burst(pitch: number, colour: Rgb, scale: number, width: number, dpr: number): void {
    const d = presets.dustBurst;
    const drift = (this.random() - 0.5) * 2 * d.drift * dpr;
    const rise = (d.riseMin + this.random() * (d.riseMax - d.riseMin)) * dpr;
    this.spawn(pitch, colour, d, scale, drift, rise, width, dpr);
    this.spawn(pitch, colour, presets.sparkBurst, scale, drift, rise, width, dpr);
  }

  private spawn(pitch: number, colour: Rgb, p: Preset, scale: number, drift: number, rise: number, width: number, dpr: number): void {
    const key = keyGeometry(pitch, width);
    const ox = key.x + key.width / 2;
    const oy = originHeight * dpr;
    const n = Math.min(Math.round(p.count * scale), maxParticles - this.count);
    const random = this.random;
    for (let k = 0; k < n; k++) {
      const i = this.count++;
      const z = 2 * random() - 1;
      const angle = random() * 2 * Math.PI;
      const ring = Math.sqrt(1 - z * z);
      const dx = Math.cos(angle) * ring;
      const dy = Math.sin(angle) * ring;
      const depth = (z + 1) / 2;
      const reach = p.radius * (0.85 + 0.3 * random()) * dpr;
      const expand = (p.expandMin + random() * (p.expandMax - p.expandMin)) * dpr;
      const white = 0.2 + 0.5 * random();
      const o = i * particleFloats;
      const d = this.data;
      d[o] = ox + dx * reach;
      d[o + 1] = oy + dy * reach;
      d[o + 2] = (p.sizeMin + random() * (p.sizeMax - p.sizeMin)) * dpr * (0.6 + 0.8 * depth);
      d[o + 3] = 0;
      d[o + 4] = colour[0] + (1 - colour[0]) * white;
      d[o + 5] = colour[1] + (1 - colour[1]) * white;
      d[o + 6] = colour[2] + (1 - colour[2]) * white;
      d[o + 7] = random();
      d[o + 8] = p.soft;
      d[o + 9] = depth;
      d[o + 10] = 0;
      d[o + 11] = p.alpha * (0.45 + 0.55 * depth);
      this.vx[i] = drift + dx * expand;
      this.vy[i] = rise + dy * expand;
      this.life[i] = this.wholeLife[i] = p.lifeMin + random() * (p.lifeMax - p.lifeMin);
      this.ride[i] = p.ride;
      this.drag[i] = p.drag;
    }
  }

  private integrate(dt: number, dpr: number): void {
    const d = this.data;
    const f = this.scratch;
    let i = 0;
    while (i < this.count) {
      const o = i * particleFloats;
      this.life[i]! -= dt;
      if (this.life[i]! <= 0 || d[o + 1]! < sinkLimit * dpr) {
        this.removeAt(i);
        continue;
      }
      const damp = Math.max(0, 1 - this.drag[i]! * dt);
      const vx = (this.vx[i]! *= damp);
      const vy = (this.vy[i]! *= damp);
      this.flow.velocity(d[o]!, d[o + 1]!, d[o + 9]!, f);
      d[o] = d[o]! + (vx + f[0]! * this.ride[i]!) * dt;
      d[o + 1] = d[o + 1]! + (vy + f[1]! * this.ride[i]! + lift * dpr) * dt;
      const u = this.life[i]! / this.wholeLife[i]!;
      d[o + 3] = Math.min(1, 3 * u) * (0.35 + 0.65 * u) * d[o + 11]!;
      i++;
    }
  }

  private removeAt(i: number): void {
    const last = --this.count;
    if (i === last) return;
    this.data.copyWithin(i * particleFloats, last * particleFloats, (last + 1) * particleFloats);
    this.vx[i] = this.vx[last]!;
    this.vy[i] = this.vy[last]!;
    this.life[i] = this.life[last]!;
    this.wholeLife[i] = this.wholeLife[last]!;
    this.ride[i] = this.ride[last]!;
    this.drag[i] = this.drag[last]!;
  }
}
