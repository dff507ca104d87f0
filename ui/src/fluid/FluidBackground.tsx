// The lowest layer of the piano roll: the fluid simulation on its own canvas, fed by the emitter while the
// song plays and the fluid effect is on, kept moving for a while after playback stops.
import { useEffect, useRef } from "react";
import { recordFrame } from "../roll/frameStats";
import { usePlaybackStore } from "../stores/playback";
import type { Note } from "../types";
import { FluidEmitter, type SplatTarget } from "./emitter";
import { FluidSimulation } from "./simulation";

/** How long the fluid keeps moving after the last frame that emitted. */
export const fluidLingerMs = 4000;

/** What the layer needs of the simulation. */
export interface FluidLayer extends SplatTarget {
  start(): void;
  stop(): void;
  running(): boolean;
  clearCanvas(): void;
}

/** Each frame: emit while the song plays, run while the effect is on and emitted lately, else stop and clear. */
export class FluidDriver {
  private source: readonly Note[];
  private emitter: FluidEmitter;
  // Never emitted yet: an idle view does not start the simulation.
  private lastEmit = -Infinity;

  constructor(private readonly sim: FluidLayer, notes: readonly Note[], private readonly random: () => number = Math.random) {
    this.source = notes;
    this.emitter = new FluidEmitter(notes, random);
  }

  frame(now: number, notes: readonly Note[], play: { isPlaying: boolean; fluid: boolean; currentTime: number }, width: number): void {
    if (notes !== this.source) {
      this.source = notes;
      this.emitter = new FluidEmitter(notes, this.random);
    }
    const sim = this.sim;
    if (play.isPlaying && play.fluid) {
      this.emitter.emit(sim, play.currentTime * 1000, width);
      this.lastEmit = now;
    }
    const shouldRun = play.fluid && now - this.lastEmit < fluidLingerMs;
    if (shouldRun && !sim.running()) sim.start();
    else if (!shouldRun && sim.running()) {
      sim.stop();
      sim.clearCanvas();
    }
  }
}

export function FluidBackground(props: { notes: readonly Note[] }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const notes = useRef(props.notes);
  notes.current = props.notes;

  useEffect(() => {
    const canvas = canvasRef.current;
    const parent = canvas?.parentElement;
    if (!canvas || !parent) return;
    const resize = () => {
      canvas.width = Math.max(1, parent.clientWidth);
      canvas.height = Math.max(1, parent.clientHeight);
    };
    resize();
    const watch = new ResizeObserver(resize);
    watch.observe(parent);
    let sim: FluidSimulation;
    try {
      sim = new FluidSimulation(canvas);
    } catch (error) {
      console.warn("fluid simulation unavailable:", error);
      return () => watch.disconnect();
    }
    const driver = new FluidDriver(sim, notes.current);
    let frame = requestAnimationFrame(function tick(now) {
      const started = performance.now();
      driver.frame(now, notes.current, usePlaybackStore.getState(), canvas.width);
      recordFrame("fluid", now, performance.now() - started);
      frame = requestAnimationFrame(tick);
    });
    return () => {
      cancelAnimationFrame(frame);
      watch.disconnect();
      sim.destroy();
    };
  }, []);

  return <canvas ref={canvasRef} data-layer="fluid" className="pointer-events-none absolute inset-0 h-full w-full" />;
}
