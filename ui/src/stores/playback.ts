// The interface's mirror of the player: the last published state, a local clock that moves the position
// smoothly between two states, the loaded song's chords and the two view settings.
import { create } from "zustand";
import { playerApi } from "../api/commands";
import type { Chord, Hand, PlaybackSource, PlayerState } from "../types";

export interface PlaybackState {
  songId: string | null;
  /** Seconds of song time shown by every view. */
  currentTime: number;
  /** Seconds: the end of the last note. */
  duration: number;
  isPlaying: boolean;
  speed: number;
  source: PlaybackSource;
  waitLeft: boolean;
  waitRight: boolean;
  leftIndex: number;
  rightIndex: number;
  waitingLeft: number | null;
  waitingRight: number | null;
  pressed: Set<number>;
  /** Song milliseconds minus local time times speed; null while not playing. */
  clockOffset: number | null;
  leftChords: Chord[];
  rightChords: Chord[];
  /** CSS pixels of the roll per second of song time. */
  scrollSpeed: number;
  fluid: boolean;
  fingering: boolean;
}

export const fluidKey = "norvane.fluid";
export const fingeringKey = "norvane.fingering";
/** A published offset closer than this to the running clock only nudges it, so the shown time never jumps. */
const clockSnapMs = 100;
const clockFollow = 0.04;

export function readViewSetting(key: string, fallback: boolean): boolean {
  try {
    const value = window.localStorage.getItem(key);
    return value === null ? fallback : value === "on";
  } catch {
    return fallback;
  }
}

export function writeViewSetting(key: string, on: boolean): void {
  try {
    window.localStorage.setItem(key, on ? "on" : "off");
  } catch {
    // A setting that cannot be stored still applies for this session.
  }
}

const songFields = () => ({
  songId: null,
  currentTime: 0,
  duration: 0,
  isPlaying: false,
  leftIndex: 0,
  rightIndex: 0,
  waitingLeft: null,
  waitingRight: null,
  pressed: new Set<number>(),
  leftChords: [] as Chord[],
  rightChords: [] as Chord[],
});

export const usePlaybackStore = create<PlaybackState>(() => ({
  ...songFields(),
  speed: 1,
  source: "piano",
  waitLeft: true,
  waitRight: true,
  clockOffset: null,
  scrollSpeed: 200,
  fluid: readViewSetting(fluidKey, true),
  fingering: readViewSetting(fingeringKey, false),
}));

const set = usePlaybackStore.setState;
const get = usePlaybackStore.getState;

/** The handler of "player:state". */
export function syncPlaybackClock(s: PlayerState, now: number = performance.now()): void {
  const prev = get();
  const position = s.positionMs ?? 0;
  const candidate = position - now * s.speed;
  // A transport waiting at a chord stands still, so the shown time holds at the published position.
  const running = s.playing && s.waitingLeft === null && s.waitingRight === null;
  let clockOffset: number | null = null;
  if (running) {
    const previous = prev.clockOffset;
    clockOffset =
      previous !== null && prev.speed === s.speed && Math.abs(candidate - previous) < clockSnapMs
        ? previous + (candidate - previous) * clockFollow
        : candidate;
  }
  const samePressed = prev.pressed.size === s.pressed.length && s.pressed.every((p) => prev.pressed.has(p));
  set({
    songId: s.songId,
    currentTime: running ? prev.currentTime : position / 1000,
    duration: s.durationMs / 1000,
    isPlaying: s.playing,
    speed: s.speed,
    source: s.source,
    waitLeft: s.waitLeft,
    waitRight: s.waitRight,
    leftIndex: s.leftIndex,
    rightIndex: s.rightIndex,
    waitingLeft: s.waitingLeft,
    waitingRight: s.waitingRight,
    pressed: samePressed ? prev.pressed : new Set(s.pressed),
    clockOffset,
  });
}

/** Called once per animation frame with the frame's timestamp. */
export function advancePlaybackClock(frameTime: number): void {
  const { isPlaying, clockOffset, duration, speed, currentTime } = get();
  if (!isPlaying || clockOffset === null) return;
  const t = Math.min(duration, (clockOffset + frameTime * speed) / 1000);
  if (t !== currentTime) set({ currentTime: t });
}

export function setPlaybackTime(seconds: number, now: number = performance.now()): void {
  const { isPlaying, speed } = get();
  set({ currentTime: seconds, clockOffset: isPlaying ? seconds * 1000 - now * speed : null });
}

export function seekTo(seconds: number): Promise<null> {
  const target = Math.min(Math.max(0, seconds), get().duration);
  setPlaybackTime(target);
  return playerApi.seek(target * 1000);
}

export function setFluidEffect(on: boolean): void {
  writeViewSetting(fluidKey, on);
  set({ fluid: on });
}

export function setFingerNumbers(on: boolean): void {
  writeViewSetting(fingeringKey, on);
  set({ fingering: on });
}

export const loadSongInPlayer = (id: string) => playerApi.load(id);

export function unloadSongFromPlayer(): Promise<null> {
  set(songFields());
  return playerApi.unload();
}

export function setSongChords(chords: { left: Chord[]; right: Chord[] }): void {
  set({ leftChords: chords.left, rightChords: chords.right });
}

export const togglePlayback = () => playerApi.toggle();
export const restartPlayback = () => playerApi.restart();
export const setPlaybackSpeed = (speed: number) => playerApi.setSpeed(speed);
export const setPlaybackSource = (source: PlaybackSource) => playerApi.setSource(source);
export const setHandWait = (hand: Hand, on: boolean) => playerApi.setWait(hand, on);
export const pressKey = (note: number) => playerApi.press(note);
export const releaseKey = (note: number) => playerApi.release(note);
export const previewNote = (note: number) => playerApi.preview(note);
