// The lowest layer of the piano roll: the fluid simulation on its own canvas, fed by the emitter while the
// song plays and the fluid effect is on, kept moving for a while after playback stops.
import { useEffect, useRef } from "react";
import { recordFrame } from "../roll/frameStats";
import { usePlaybackStore } from "../stores/playback";
import type { Note } from "../types";
import { FluidEmitter } from "./emitter";
import { FluidSimulation } from "./simulation";

/** How long the fluid keeps moving after the last frame that emitted. */
export const fluidLingerMs = 4000;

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
    let source = notes.current;
    let emitter = new FluidEmitter(source);
    // Never emitted yet: an idle view does not start the simulation.
    let lastEmit = -Infinity;
    let frame = requestAnimationFrame(function tick(now) {
      const started = performance.now();
      if (notes.current !== source) {
        source = notes.current;
        emitter = new FluidEmitter(source);
      }
      const play = usePlaybackStore.getState();
      if (play.isPlaying && play.fluid) {
        emitter.emit(sim, play.currentTime * 1000, canvas.width);
        lastEmit = now;
      }
      const shouldRun = play.fluid && now - lastEmit < fluidLingerMs;
      if (shouldRun && !sim.running()) sim.start();
      else if (!shouldRun && sim.running()) {
        sim.stop();
        sim.clearCanvas();
      }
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
