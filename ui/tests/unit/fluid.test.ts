// The fluid layer's emitter and frame driver, the solver's grid sizes, and the particles with their flow.
import { describe, expect, it } from "vitest";
import { FluidEmitter, type SplatTarget } from "../../src/fluid/emitter";
import { FluidDriver, type FluidLayer } from "../../src/fluid/FluidBackground";
import { bloomLevelSizes, gridSize, keywordHash } from "../../src/fluid/simulation";
import { keyGeometry } from "../../src/roll/geometry";
import { FlowField, maxParticles, ParticleSystem, particleFloats, valueNoise } from "../../src/roll/particles";
import type { Note } from "../../src/types";

const note = (time: number, duration: number, pitch: number, left = false, velocity = 64): Note => ({
  time,
  duration,
  note: pitch,
  left,
  velocity,
  finger: 0,
});

/** A repeatable uniform source in [0, 1). */
function seeded(seed = 1): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) | 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

type Splat = { x: number; y: number; colour: { r: number; g: number; b: number }; dx: number; dy: number; radius?: number };
function recorder(): SplatTarget & { splats: Splat[] } {
  const splats: Splat[] = [];
  return { splats, splat: (x, y, colour, dx, dy, radius) => void splats.push({ x, y, colour, dx, dy, radius }) };
}

describe("fluid emitter", () => {
  it("splats for the notes sounding at now, from their key, in their hand's colour, pushing up", () => {
    const notes = [note(0, 5000, 40, true), note(900, 99, 60), note(1000, 200, 64), note(1000.5, 100, 67), note(2000, 100, 72)];
    const target = recorder();
    // A source of 0.5 never skips a note, tilts nothing and gives the middle of every range.
    new FluidEmitter(notes, () => 0.5).emit(target, 1000, 1040);
    const centre = (pitch: number) => {
      const k = keyGeometry(pitch, 1040);
      return (k.x + k.width / 2) / 1040;
    };
    // The long left-hand note found although it began long before; the ended, later and future notes not.
    expect(target.splats.map((s) => s.x)).toEqual([centre(40), centre(64)]);
    const [left, right] = target.splats;
    for (const s of target.splats) {
      expect(s.y).toBeCloseTo(0.02);
      expect(s.dx).toBeCloseTo(0);
      expect(s.dy).toBeCloseTo(32.5);
      expect(s.radius).toBeCloseTo(0.021);
    }
    expect(left!.colour.r).toBeCloseTo(0);
    expect(left!.colour.g).toBeCloseTo(0.032);
    expect(left!.colour.b).toBeCloseTo(0.038);
    expect(right!.colour.r).toBeCloseTo(0.048);
    expect(right!.colour.g).toBeCloseTo(0.008);
    expect(right!.colour.b).toBeCloseTo(0.032);
  });

  it("skips a sounding note in about one frame in ten and keeps its splats inside their ranges", () => {
    const emitter = new FluidEmitter([note(0, 100_000, 60)], seeded(7));
    const target = recorder();
    const frames = 3000;
    for (let i = 0; i < frames; i++) emitter.emit(target, i * 16, 800);
    expect(1 - target.splats.length / frames).toBeGreaterThan(0.07);
    expect(1 - target.splats.length / frames).toBeLessThan(0.13);
    const x = keyGeometry(60, 800);
    for (const s of target.splats) {
      expect(Math.abs(s.x - (x.x + x.width / 2) / 800)).toBeLessThanOrEqual(0.015);
      expect(Math.abs(s.y - 0.02)).toBeLessThanOrEqual(0.035);
      expect(Math.atan2(s.dx / 0.4, s.dy)).toBeLessThanOrEqual(0.7 + 1e-9);
      expect(Math.hypot(s.dx / 0.4, s.dy)).toBeGreaterThanOrEqual(15 - 1e-9);
      expect(Math.hypot(s.dx / 0.4, s.dy)).toBeLessThan(50);
      expect(s.radius).toBeGreaterThanOrEqual(0.012);
      expect(s.radius).toBeLessThan(0.03);
    }
  });
});

describe("fluid layer driver", () => {
  function fakeSim() {
    const log: string[] = [];
    let running = false;
    const sim: FluidLayer & { log: string[]; splats: number } = {
      log,
      splats: 0,
      splat: () => void sim.splats++,
      start: () => void (log.push("start"), (running = true)),
      stop: () => void (log.push("stop"), (running = false)),
      running: () => running,
      clearCanvas: () => void log.push("clear"),
    };
    return sim;
  }
  const notes = [note(0, 60_000, 60)];
  const playing = { isPlaying: true, fluid: true, currentTime: 1 };
  const paused = { ...playing, isPlaying: false };

  it("stays idle until a song plays, then runs 4000 ms past the last emitting frame and clears", () => {
    const sim = fakeSim();
    const driver = new FluidDriver(sim, notes, () => 0.5);
    for (const now of [16, 500, 3000]) driver.frame(now, notes, paused, 800);
    expect(sim.log).toEqual([]);
    driver.frame(5000, notes, playing, 800);
    expect(sim.log).toEqual(["start"]);
    expect(sim.splats).toBe(1);
    driver.frame(8999, notes, paused, 800);
    expect(sim.log).toEqual(["start"]);
    driver.frame(9000, notes, paused, 800);
    expect(sim.log).toEqual(["start", "stop", "clear"]);
    driver.frame(9016, notes, playing, 800);
    expect(sim.log).toEqual(["start", "stop", "clear", "start"]);
  });

  it("stops and clears at once when the setting goes off, and restarts when it comes back while playing", () => {
    const sim = fakeSim();
    const driver = new FluidDriver(sim, notes, () => 0.5);
    driver.frame(100, notes, playing, 800);
    driver.frame(116, notes, { ...playing, fluid: false }, 800);
    expect(sim.log).toEqual(["start", "stop", "clear"]);
    driver.frame(132, notes, { ...playing, fluid: false }, 800);
    expect(sim.splats).toBe(1);
    driver.frame(148, notes, playing, 800);
    expect(sim.log).toEqual(["start", "stop", "clear", "start"]);
  });

  it("draws new hues and intensities for a new notes array", () => {
    const colours: number[] = [];
    const sim = { ...fakeSim(), splat: (_x: number, _y: number, c: { r: number }) => void colours.push(c.r) };
    const driver = new FluidDriver(sim, notes, seeded(3));
    driver.frame(100, notes, playing, 800);
    driver.frame(116, [...notes], playing, 800);
    expect(colours).toHaveLength(2);
    expect(colours[0]).not.toBeCloseTo(colours[1]!, 6);
  });
});

describe("fluid solver sizes", () => {
  it.each([
    [1280, 600, 128, [273, 128]],
    [600, 1280, 128, [128, 273]],
    [700, 700, 128, [128, 128]],
    [1280, 600, 512, [1092, 512]],
    [1280, 600, 256, [546, 256]],
    [1280, 600, 196, [418, 196]],
  ])("%i × %i at %i gives %j", (w, h, r, size) => {
    const g = gridSize(r, w, h);
    expect([g.width, g.height]).toEqual(size);
  });

  it("stops the bloom pyramid before a side below 2", () => {
    expect(bloomLevelSizes(546, 256, 8).map((s) => [s.width, s.height])).toEqual([
      [273, 128], [136, 64], [68, 32], [34, 16], [17, 8], [8, 4], [4, 2],
    ]);
    expect(bloomLevelSizes(546, 256, 3)).toHaveLength(3);
  });

  it("hashes keywords as 32-bit signed strings", () => {
    expect(keywordHash("")).toBe(0);
    expect(keywordHash("ab")).toBe(97 * 31 + 98);
    expect(keywordHash("SUNRAYS_RESOLUTION_KEYWORD")).toBe(keywordHash("SUNRAYS_RESOLUTION_KEYWORD") | 0);
  });
});

describe("particles", () => {
  const softCount = (p: ParticleSystem, soft: number) => {
    let n = 0;
    for (let i = 0; i < p.count; i++) if (Math.abs(p.data[i * particleFloats + 8]! - soft) < 1e-6) n++;
    return n;
  };

  it.each([
    ["velocity 0", 0, 192, 8],
    ["velocity 127", 127, 512, 22],
  ])("a note of %s bursts its dust and sparks", (_, velocity, dust, sparks) => {
    const p = new ParticleSystem(seeded(1));
    const notes = [note(50, 100, 60, false, velocity)];
    p.update(notes, 0, true, 0.001, 1040, 600, 1);
    p.update(notes, 60, true, 0.001, 1040, 600, 1);
    expect([softCount(p, 0.3), softCount(p, 0)]).toEqual([dust, sparks]);
  });

  it("bursts 256 motes and 11 sparks in the press colour on a key press, around the key", () => {
    const p = new ParticleSystem(seeded(2));
    p.press(60, 1040, 2);
    expect([softCount(p, 0.3), softCount(p, 0)]).toEqual([256, 11]);
    const k = keyGeometry(60, 1040);
    for (let i = 0; i < p.count; i++) {
      const o = i * particleFloats;
      expect(Math.hypot(p.data[o]! - (k.x + k.width / 2), p.data[o + 1]! - 16)).toBeLessThanOrEqual(6 * 1.15 * 2 + 1e-9);
      expect(p.data[o + 4]).toBeGreaterThanOrEqual(0.98);
      expect(p.data[o + 3]).toBe(0);
    }
  });

  it("emits only for a forward step under 400 ms, and never twice for one onset", () => {
    const notes = [note(100, 50, 60), note(700, 50, 62), note(1500, 50, 64)];
    const p = new ParticleSystem(seeded(4));
    const step = (now: number, playing = true) => {
      const before = p.count;
      p.update(notes, now, playing, 0.0001, 1040, 600, 1);
      return p.count - before;
    };
    expect(step(0)).toBe(0); // no previous frame
    expect(step(100)).toBeGreaterThan(0); // (0, 100] holds the first onset
    expect(step(150)).toBe(0); // (100, 150] does not burst it again
    expect(step(750)).toBe(0); // a jump of 600 ms skips the second onset
    expect(step(740)).toBe(0); // a step backwards
    expect(step(1600, false)).toBe(0); // paused
  });

  it("removes a particle that sinks below the canvas before its life ends, and stops at the cap", () => {
    const p = new ParticleSystem(seeded(5));
    p.press(60, 1040, 1);
    const n = p.count;
    p.data[1] = -25;
    p.update([], 0, false, 0.001, 1040, 600, 1);
    expect(p.count).toBe(n - 1);
    for (let i = 0; i < 60; i++) p.press(60 + (i % 20), 1040, 1);
    expect(p.count).toBe(maxParticles);
  });

  it("fades particles with age and lets them die", () => {
    const p = new ParticleSystem(seeded(6));
    p.press(60, 1040, 1);
    p.update([], 0, false, 0.05, 1040, 600, 1);
    const alpha = p.data[3]!;
    expect(alpha).toBeGreaterThan(0);
    for (let t = 0; t < 3; t += 0.05) p.update([], 0, false, 0.05, 1040, 600, 1);
    expect(p.count).toBe(0);
  });
});

describe("flow field", () => {
  it("matches an independent value noise", () => {
    expect(valueNoise(1, 0, 0)).toBeCloseTo(0.5081244609318674, 12);
    expect(valueNoise(-3, 7, 2)).toBeCloseTo(0.6957774041220546, 12);
    expect(valueNoise(0.25, -1.5, 2.75)).toBeCloseTo(0.48029887632446844, 12);
    expect(valueNoise(12.9, 3.1, -0.4)).toBeCloseTo(0.4070967586984153, 12);
  });

  it("has no divergence, is zero above the canvas and fades to zero at the sides", () => {
    const f = new FlowField();
    f.update(400, 300, 1, 2.5);
    const v = new Float32Array(2);
    const at = (x: number, y: number, depth = 0.3) => {
      f.velocity(x, y, depth, v);
      return [v[0]! + 0, v[1]! + 0];
    };
    // Inside one cell, away from the edges: central differences of the velocity cancel.
    const [x, y, e] = [203, 144, 0.5];
    const div = (at(x + e, y)[0]! - at(x - e, y)[0]!) / (2 * e) + (at(x, y + e)[1]! - at(x, y - e)[1]!) / (2 * e);
    expect(Math.hypot(...at(x, y))).toBeGreaterThan(1);
    expect(Math.abs(div)).toBeLessThan(1e-3 * Math.hypot(...at(x, y)));
    expect(at(200, 301)).toEqual([0, 0]);
    expect(at(0, 100)).toEqual([0, 0]);
    expect(at(400, 100)).toEqual([0, 0]);
    expect(at(-5, 100)).toEqual([0, 0]);
    // Half a cell's fade one cell from the right edge: the same point on a wider field, halved.
    const wide = new FlowField();
    wide.update(800, 300, 1, 2.5);
    const w = new Float32Array(2);
    wide.velocity(390, 100, 0.3, w);
    const [vx, vy] = at(390, 100);
    expect(Math.hypot(w[0]!, w[1]!)).toBeGreaterThan(1);
    expect(vx).toBeCloseTo(0.5 * w[0]!, 4);
    expect(vy).toBeCloseTo(0.5 * w[1]!, 4);
  });
});
