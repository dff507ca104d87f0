// The practice view's controls: back, transport, speed, the selection tools, the menu, the seek bar and
// the wait pills over the roll.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import {
  AlignEndHorizontal,
  ChevronDown,
  ChevronLeft,
  Disc3,
  Ellipsis,
  FileDown,
  Hand,
  Pause,
  Piano,
  Play,
  Redo2,
  RotateCcw,
  Sparkles,
  Trash2,
  Undo2,
} from "lucide-react";
import { libraryApi } from "../api/commands";
import { useEditState } from "../api/queries";
import { Tooltip } from "../components/Tooltip";
import { WindowControls } from "../components/WindowControls";
import { safeFileName } from "../lib/format";
import { isWindows } from "../lib/platform";
import { shell } from "../shell";
import { deleteSelection, editSelection, redoSongEdit, undoSongEdit, useEditorStore } from "../stores/editor";
import {
  restartPlayback,
  seekTo,
  setFingerNumbers,
  setFluidEffect,
  setHandWait,
  setPlaybackSource,
  setPlaybackSpeed,
  togglePlayback,
  usePlaybackStore,
} from "../stores/playback";
import type { Hand as HandName } from "../types";
import { InputSelector } from "./InputSelector";
import { dragRegion } from "./LibraryView";

export const speeds = [0.25, 0.5, 0.75, 1];
const menuLeaveDistance = 60; // px from the menu before a wandering pointer closes it

const iconButton =
  "flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-ink-muted hover:bg-bg-overlay hover:text-ink disabled:pointer-events-none disabled:opacity-30";

function ToolButton(props: { tooltip: string; label: string; disabled?: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip content={props.tooltip}>
      <button type="button" aria-label={props.label} disabled={props.disabled} className={iconButton} onClick={props.onClick}>
        {props.children}
      </button>
    </Tooltip>
  );
}

/** Distance from a point to a rectangle; 0 inside it. */
export function distanceToBox(x: number, y: number, box: { left: number; top: number; right: number; bottom: number }): number {
  const dx = Math.max(box.left - x, 0, x - box.right);
  const dy = Math.max(box.top - y, 0, y - box.bottom);
  return Math.hypot(dx, dy);
}

/** Closes an open list on a press outside its container, or when the pointer wanders away from it. */
export function useMenuDismiss(container: RefObject<HTMLElement | null>, open: boolean, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!container.current?.contains(e.target as Node)) close();
    };
    const onMove = (e: MouseEvent) => {
      const el = container.current;
      if (!el) return;
      const boxes = [el, ...Array.from(el.children)].map((c) => c.getBoundingClientRect());
      const box = {
        left: Math.min(...boxes.map((b) => b.left)),
        top: Math.min(...boxes.map((b) => b.top)),
        right: Math.max(...boxes.map((b) => b.right)),
        bottom: Math.max(...boxes.map((b) => b.bottom)),
      };
      if (distanceToBox(e.clientX, e.clientY, box) > menuLeaveDistance) close();
    };
    window.addEventListener("mousedown", onDown);
    window.addEventListener("mousemove", onMove);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("mousemove", onMove);
    };
  }, [container, open, close]);
}

export const speedLabel = (speed: number) => `${speed}×`;

function SpeedMenu(props: { speed: number }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(() => setOpen(false)).current;
  useMenuDismiss(box, open, close);
  return (
    <div ref={box} className="relative justify-self-start">
      <Tooltip content="Playback speed">
        <button
          type="button"
          aria-label="Playback speed"
          aria-expanded={open}
          className="flex h-8 items-center gap-1 rounded-lg px-2 text-[13px] text-ink tabular-nums hover:bg-bg-overlay"
          onClick={() => setOpen(!open)}
        >
          {speedLabel(props.speed)}
          <ChevronDown size={12} className="text-ink-faint" />
        </button>
      </Tooltip>
      {open && (
        <div role="menu" className="absolute top-full right-0 z-30 mt-1.5 flex flex-col rounded-lg border border-line bg-bg-raised p-1 shadow-lg">
          {speeds.map((s) => (
            <button
              key={s}
              type="button"
              role="menuitemradio"
              aria-checked={s === props.speed}
              className={`rounded-md px-3 py-1.5 text-left text-sm tabular-nums hover:bg-bg-overlay ${s === props.speed ? "text-ink" : "text-ink-muted"}`}
              onClick={() => {
                void setPlaybackSpeed(s);
                setOpen(false);
              }}
            >
              {speedLabel(s)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/** Asks where to write the song's MIDI file, with a name made from its title, then writes it there. */
export async function exportSongMidi(songId: string, title: string): Promise<void> {
  const path = await shell().dialog.save({
    defaultPath: safeFileName(title, "mid"),
    filters: [{ name: "MIDI", extensions: ["mid"] }],
  });
  if (path) await libraryApi.exportMidi(songId, path);
}

function MenuItem(props: { icon: ReactNode; label: string; hint?: string; disabled?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={props.disabled}
      className="flex items-center gap-2.5 rounded-md px-2.5 py-1.5 text-sm text-ink hover:bg-bg-overlay disabled:opacity-40"
      onClick={props.onClick}
    >
      {props.icon}
      <span className="flex-1 text-left">{props.label}</span>
      {props.hint && <span className="text-xs text-ink-faint">{props.hint}</span>}
    </button>
  );
}

const Separator = () => <div className="my-1 h-px bg-bg-overlay" />;

function MoreMenu(props: { songId: string; title: string; hasRecording: boolean }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(() => setOpen(false)).current;
  useMenuDismiss(box, open, close);
  const edit = useEditState(props.songId);
  const source = usePlaybackStore((s) => s.source);
  const fluid = usePlaybackStore((s) => s.fluid);
  const fingering = usePlaybackStore((s) => s.fingering);
  const onOff = (on: boolean) => (on ? "On" : "Off");
  return (
    <div ref={box} className="relative">
      <ToolButton tooltip="More" label="More" onClick={() => setOpen(!open)}>
        <Ellipsis size={16} />
      </ToolButton>
      {open && (
        <div role="menu" className="absolute top-full right-0 z-30 mt-1.5 flex w-56 flex-col rounded-lg border border-line bg-bg-raised p-1 shadow-lg">
          <MenuItem icon={<Undo2 size={15} />} label="Undo" hint="Ctrl+Z" disabled={!edit?.canUndo} onClick={() => undoSongEdit(props.songId)} />
          <MenuItem icon={<Redo2 size={15} />} label="Redo" hint="Shift+Ctrl+Z" disabled={!edit?.canRedo} onClick={() => redoSongEdit(props.songId)} />
          {props.hasRecording && (
            <>
              <Separator />
              <MenuItem icon={<Piano size={15} />} label="Piano" hint={source === "piano" ? "On" : undefined} onClick={() => void setPlaybackSource("piano")} />
              <MenuItem
                icon={<Disc3 size={15} />}
                label="Original recording"
                hint={source === "recording" ? "On" : undefined}
                onClick={() => void setPlaybackSource("recording")}
              />
            </>
          )}
          <Separator />
          <MenuItem icon={<Sparkles size={15} />} label="Fluid effect" hint={onOff(fluid)} onClick={() => setFluidEffect(!fluid)} />
          <MenuItem icon={<Hand size={15} />} label="Finger numbers" hint={onOff(fingering)} onClick={() => setFingerNumbers(!fingering)} />
          <Separator />
          <MenuItem
            icon={<FileDown size={15} />}
            label="Export MIDI"
            onClick={() => {
              setOpen(false);
              void exportSongMidi(props.songId, props.title);
            }}
          />
        </div>
      )}
    </div>
  );
}

function SelectionTools(props: { songId: string }) {
  const count = useEditorStore((s) => s.selected.size);
  return (
    <div className="flex items-center gap-1">
      <span
        aria-label="Selected notes"
        className={`flex h-5 min-w-5 items-center justify-center rounded-full bg-select px-1.5 text-xs font-semibold text-bg tabular-nums ${count === 0 ? "invisible" : ""}`}
      >
        {count}
      </span>
      <ToolButton tooltip="Assign to left hand (L)" label="Assign to left hand" disabled={count === 0}
        onClick={() => editSelection(props.songId, (ids) => ({ kind: "setHand", ids, left: true }))}>
        <Hand size={16} className="-scale-x-100 text-left-hand" />
      </ToolButton>
      <ToolButton tooltip="Assign to right hand (R)" label="Assign to right hand" disabled={count === 0}
        onClick={() => editSelection(props.songId, (ids) => ({ kind: "setHand", ids, left: false }))}>
        <Hand size={16} className="text-right-hand" />
      </ToolButton>
      <ToolButton tooltip="Start all selected notes together (A)" label="Align onsets" disabled={count < 2}
        onClick={() => editSelection(props.songId, (ids) => ({ kind: "align", ids }))}>
        <AlignEndHorizontal size={16} />
      </ToolButton>
      <ToolButton tooltip="Delete (backspace)" label="Delete selected notes" disabled={count === 0}
        onClick={() => deleteSelection(props.songId)}>
        <Trash2 size={16} />
      </ToolButton>
    </div>
  );
}

function SeekBar() {
  const strip = useRef<HTMLDivElement>(null);
  const fill = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let frame = 0;
    let shown = "";
    const step = () => {
      const { currentTime, duration } = usePlaybackStore.getState();
      const width = `${duration > 0 ? (currentTime / duration) * 100 : 0}%`;
      if (width !== shown && fill.current) fill.current.style.width = shown = width;
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, []);
  const seekToPointer = (x: number) => {
    const { duration } = usePlaybackStore.getState();
    const box = strip.current?.getBoundingClientRect();
    if (!duration || !box || box.width === 0) return;
    void seekTo(((x - box.left) / box.width) * duration);
  };
  return (
    <div
      ref={strip}
      role="slider"
      aria-label="Seek"
      aria-valuemin={0}
      className="group relative h-2 shrink-0 cursor-pointer"
      onPointerDown={(e) => {
        e.currentTarget.setPointerCapture(e.pointerId);
        seekToPointer(e.clientX);
      }}
      onPointerMove={(e) => {
        if (e.buttons & 1) seekToPointer(e.clientX);
      }}
    >
      <div className="absolute inset-x-0 top-0 h-0.5 bg-bg-raised transition-[height] group-hover:h-1" />
      <div ref={fill} className="absolute top-0 left-0 h-0.5 bg-brand transition-[height] group-hover:h-1" />
    </div>
  );
}

export function PlayerToolbar(props: { songId: string; title: string; hasRecording: boolean; onBack: () => void }) {
  const isPlaying = usePlaybackStore((s) => s.isPlaying);
  const speed = usePlaybackStore((s) => s.speed);
  const windows = isWindows();
  return (
    <>
      <div
        {...dragRegion}
        className={`relative z-20 flex h-14 shrink-0 items-center justify-between gap-3.5 border-b border-bg-overlay bg-[oklch(0.17_0.012_285)] ${windows ? "pl-4" : "pr-3.5 pl-[88px]"}`}
      >
        <div className="flex max-w-[calc(50%-190px)] min-w-0 shrink items-center gap-3.5">
          <ToolButton tooltip="Back to library" label="Back to library" onClick={props.onBack}>
            <ChevronLeft size={17} />
          </ToolButton>
          <span className="truncate text-[13.5px] font-medium text-ink">{props.title}</span>
        </div>
        <div className="absolute left-1/2 grid -translate-x-1/2 grid-cols-[1fr_auto_1fr] items-center gap-1">
          <div className="justify-self-end">
            <ToolButton tooltip="Restart (R)" label="Restart" onClick={() => void restartPlayback()}>
              <RotateCcw size={16} />
            </ToolButton>
          </div>
          <Tooltip content={isPlaying ? "Pause (space)" : "Play (space)"}>
            <button
              type="button"
              aria-label={isPlaying ? "Pause" : "Play"}
              className="flex h-[38px] w-[38px] items-center justify-center rounded-full bg-ink text-bg"
              onClick={() => void togglePlayback()}
            >
              {isPlaying ? <Pause size={16} /> : <Play size={16} />}
            </button>
          </Tooltip>
          <SpeedMenu speed={speed} />
        </div>
        <div className="flex items-center gap-3.5">
          <SelectionTools songId={props.songId} />
          <div className="h-[22px] w-px bg-bg-overlay" />
          <InputSelector />
          <MoreMenu songId={props.songId} title={props.title} hasRecording={props.hasRecording} />
          {windows && <WindowControls />}
        </div>
      </div>
      <SeekBar />
    </>
  );
}

function WaitToggle(props: { hand: HandName; on: boolean }) {
  const left = props.hand === "left";
  const colour = left ? "text-left-hand" : "text-right-hand";
  const onStyle = left ? "bg-left-hand/20 ring-left-hand/55" : "bg-right-hand/20 ring-right-hand/55";
  return (
    <button
      type="button"
      aria-pressed={props.on}
      className={`flex h-7 items-center gap-1.5 rounded-full px-2.5 text-xs font-medium ring-1 backdrop-blur-sm ${
        props.on ? `${onStyle} ${colour}` : "bg-bg/60 text-ink-muted ring-line hover:bg-bg-overlay hover:text-ink"
      }`}
      onClick={() => void setHandWait(props.hand, !props.on)}
    >
      <Hand size={13} className={`${colour} ${left ? "-scale-x-100" : ""}`} />
      {left ? "Wait for left hand" : "Wait for right hand"}
    </button>
  );
}

export function WaitToggles() {
  const waitLeft = usePlaybackStore((s) => s.waitLeft);
  const waitRight = usePlaybackStore((s) => s.waitRight);
  return (
    <div className="absolute top-3 left-1/2 z-10 flex -translate-x-1/2 gap-1.5">
      <WaitToggle hand="left" on={waitLeft} />
      <WaitToggle hand="right" on={waitRight} />
    </div>
  );
}
