// The roll area: the fluid layer, and the note canvas with its particles and finger numbers, driven from one
// animation-frame loop that reads the stores directly.
import { useEffect, useRef } from "react";
import { useEditorStore } from "../stores/editor";
import { usePlaybackStore } from "../stores/playback";
import type { Note } from "../types";
import { hoverFade } from "./geometry";
import { FluidBackground } from "../fluid/FluidBackground";
import { recordFrame } from "./frameStats";
import { NoteEditorOverlay } from "./NoteEditorOverlay";
import { ParticleSystem } from "./particles";
import { NoteRenderer } from "./renderer";

/** The particles' time step is capped, so a stalled frame does not fling them. */
const maxStep = 0.05;

export function PianoRoll(props: { songId: string; notes: readonly Note[] }) {
  const box = useRef<HTMLDivElement>(null);
  const noteCanvas = useRef<HTMLCanvasElement>(null);
  const notes = useRef(props.notes);
  notes.current = props.notes;

  useEffect(() => {
    const container = box.current;
    const canvas = noteCanvas.current;
    if (!container || !canvas) return;
    const renderer = NoteRenderer.create(canvas);
    if (!renderer) return;
    let W = 0;
    let H = 0;
    const ratio = () => window.devicePixelRatio || 1;
    const resize = () => {
      const r = ratio();
      const rect = container.getBoundingClientRect();
      W = Math.round(rect.width * r);
      H = Math.round(rect.height * r);
      canvas.width = W;
      canvas.height = H;
      renderer.resize(W, H);
    };
    resize();
    const watch = new ResizeObserver(resize);
    watch.observe(container);
    const particles = new ParticleSystem();
    let held = usePlaybackStore.getState().pressed;
    let previous = performance.now();

    let frame = requestAnimationFrame(function step(now) {
      const started = performance.now();
      const dt = Math.min(maxStep, Math.max(0, now - previous) / 1000);
      previous = now;
      const play = usePlaybackStore.getState();
      const edit = useEditorStore.getState();
      const r = ratio();
      if (play.pressed !== held) {
        if (play.fluid) {
          for (const pitch of play.pressed) if (!held.has(pitch)) particles.press(pitch, W, r);
        }
        held = play.pressed;
      }
      if (play.fluid) particles.update(notes.current, play.currentTime * 1000, play.isPlaying, dt, W, H, r);
      renderer.draw({
        notes: notes.current,
        time: play.currentTime,
        speed: play.scrollSpeed * r,
        width: W,
        height: H,
        scale: r,
        particles: play.fluid ? particles : undefined,
        selected: edit.selected,
        hoverPitch: edit.hoverPitch,
        hoverAlpha: hoverFade(edit.hoverAt),
        preview: edit.preview,
        fingers: play.fingering,
      });
      recordFrame("roll", now, performance.now() - started);
      frame = requestAnimationFrame(step);
    });
    return () => {
      cancelAnimationFrame(frame);
      watch.disconnect();
      renderer.dispose();
    };
  }, []);

  return (
    <div ref={box} className="absolute inset-0 overflow-hidden bg-bg-deep" data-song-id={props.songId}>
      <FluidBackground notes={props.notes} />
      <canvas ref={noteCanvas} aria-label="Piano roll" className="absolute inset-0 h-full w-full" />
      <NoteEditorOverlay songId={props.songId} notes={props.notes} />
    </div>
  );
}
