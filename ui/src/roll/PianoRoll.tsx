// The roll area: the note canvas and the finger-badge canvas, driven from one animation-frame loop that
// reads the stores directly.
import { useEffect, useRef } from "react";
import { useEditorStore } from "../stores/editor";
import { usePlaybackStore } from "../stores/playback";
import type { Note } from "../types";
import { drawFingerBadges } from "./badges";
import { hoverFade } from "./geometry";
import { recordRollFrame } from "./frameStats";
import { NoteEditorOverlay } from "./NoteEditorOverlay";
import { NoteRenderer } from "./renderer";

export function PianoRoll(props: { songId: string; notes: readonly Note[] }) {
  const box = useRef<HTMLDivElement>(null);
  const noteCanvas = useRef<HTMLCanvasElement>(null);
  const badgeCanvas = useRef<HTMLCanvasElement>(null);
  const notes = useRef(props.notes);
  notes.current = props.notes;

  useEffect(() => {
    const container = box.current;
    const canvas = noteCanvas.current;
    const badges = badgeCanvas.current?.getContext("2d");
    if (!container || !canvas || !badges) return;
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
      for (const c of [canvas, badges.canvas]) {
        c.width = W;
        c.height = H;
      }
      renderer.resize(W, H);
    };
    resize();
    const watch = new ResizeObserver(resize);
    watch.observe(container);

    let frame = requestAnimationFrame(function step() {
      const started = performance.now();
      const play = usePlaybackStore.getState();
      const edit = useEditorStore.getState();
      const r = ratio();
      renderer.draw({
        notes: notes.current,
        time: play.currentTime,
        speed: play.scrollSpeed * r,
        width: W,
        height: H,
        scale: r,
        selected: edit.selected,
        hoverPitch: edit.hoverPitch,
        hoverAlpha: hoverFade(edit.hoverAt),
        preview: edit.preview,
      });
      if (play.fingering) {
        drawFingerBadges(badges, notes.current, play.currentTime, play.scrollSpeed, W / r, H / r, r, edit.preview);
      } else if (W > 0 && H > 0) {
        badges.clearRect(0, 0, W, H);
      }
      recordRollFrame(performance.now() - started);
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
      <canvas ref={noteCanvas} aria-label="Piano roll" className="absolute inset-0 h-full w-full" />
      <canvas ref={badgeCanvas} className="pointer-events-none absolute inset-0 h-full w-full" />
      <NoteEditorOverlay songId={props.songId} notes={props.notes} />
    </div>
  );
}
