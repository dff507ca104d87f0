// The JSON the core answers and pushes, as the interface reads it.

export type SongStatus = "importing" | "ready" | "failed";
export type SourceKind = "url" | "file" | "midi" | "bundled";

export interface ImportProgress {
  stage: string;
  done: number;
  total: number;
}

/** One element of the `list_songs` answer. */
export interface SongListing {
  id: string;
  title: string;
  sourceKind: SourceKind | string;
  source: string;
  audioPath: string | null;
  thumbnailPath: string | null;
  durationMs: number | null;
  status: SongStatus | string;
  error: string | null;
  createdAt: string;
  progress: ImportProgress | null;
  sourceLabel: string;
}

export interface Note {
  time: number;
  duration: number;
  note: number;
  left: boolean;
  velocity: number;
  finger: number;
  fingerFixed?: boolean;
}

export interface Pedal {
  time: number;
  duration: number;
  controller: number;
  value: number;
}

export interface Chord {
  time: number;
  notes: Note[];
}

/** The `get_song_notes` answer. */
export interface SongNotesReply {
  notes: Note[];
  pedals: Pedal[];
  offsetMs: number;
  chords: { left: Chord[]; right: Chord[] };
}

export interface EditState {
  canUndo: boolean;
  canRedo: boolean;
}

export type EditOp =
  | { kind: "move"; ids: number[]; deltaMs: number; deltaPitch: number }
  | { kind: "resize"; ids: number[]; deltaMs: number }
  | { kind: "delete"; ids: number[] }
  | { kind: "setHand"; ids: number[]; left: boolean }
  | { kind: "setFinger"; ids: number[]; finger: number }
  | { kind: "align"; ids: number[] }
  | { kind: "add"; time: number; duration: number; note: number; left: boolean };

export type PlaybackSource = "piano" | "recording";
export type Hand = "left" | "right";

export interface PlayerState {
  songId: string | null;
  positionMs: number | null;
  durationMs: number;
  playing: boolean;
  speed: number;
  source: PlaybackSource;
  waitLeft: boolean;
  waitRight: boolean;
  leftIndex: number;
  rightIndex: number;
  waitingLeft: number | null;
  waitingRight: number | null;
  pressed: number[];
}

export interface MicStatus {
  on: boolean;
  device: string | null;
  error: string | null;
}

export type UpdatePhase =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "downloading"; version: string }
  | { kind: "ready"; version: string; canInstallSilently?: boolean }
  | { kind: "failed"; message: string };

export interface UpdateState {
  phase: UpdatePhase;
  updatedTo: string | null;
}

export interface ApiInfo {
  baseUrl: string;
  mcpUrl: string;
  token: string;
  lan: { enabled: boolean; port: number | null; host: string | null; fingerprint: string | null };
}

export interface ApiDevice {
  id: string;
  name: string | null;
  createdAt: string;
  lastSeenAt: string | null;
}

export interface PairingReply {
  deviceId: string;
  svg: string;
  payload: string;
}

export type Domain = "songs" | "song-notes" | "midi-inputs" | "mic" | "api" | "api-devices" | "telemetry";
