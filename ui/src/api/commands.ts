// The interface's only way to the core: one binding per command, grouped by area. Each resolves with the
// command's JSON result and rejects with the core's error text.
import { shell } from "../shell";
import type {
  ApiDevice,
  ApiInfo,
  EditOp,
  EditState,
  Hand,
  MicStatus,
  PairingReply,
  PlaybackSource,
  SongListing,
  SongNotesReply,
  UpdateState,
} from "../types";

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return shell().invoke<T>(command, args);
}

export const libraryApi = {
  list: (filter: string) => call<SongListing[]>("list_songs", { filter }),
  notes: (id: string) => call<SongNotesReply | null>("get_song_notes", { id }),
  importFile: (path: string) => call<string>("import_file", { path }),
  importUrl: (url: string) => call<string>("import_url", { url }),
  delete: (id: string) => call<null>("delete_song", { id }),
  exportMidi: (id: string, path: string) => call<null>("export_midi", { id, path }),
};

export const editApi = {
  apply: (id: string, op: EditOp) => call<EditState>("edit_notes", { id, op }),
  undo: (id: string) => call<EditState>("undo_edit", { id }),
  redo: (id: string) => call<EditState>("redo_edit", { id }),
  state: (id: string) => call<EditState>("edit_state", { id }),
};

export const playerApi = {
  load: (id: string) => call<null>("player_load", { id }),
  unload: () => call<null>("player_unload"),
  toggle: () => call<null>("player_toggle"),
  restart: () => call<null>("player_restart"),
  seek: (ms: number) => call<null>("player_seek", { ms }),
  setSpeed: (speed: number) => call<null>("player_set_speed", { speed }),
  setSource: (source: PlaybackSource) => call<null>("player_set_source", { source }),
  setWait: (hand: Hand, on: boolean) => call<null>("player_set_wait", { hand, on }),
  press: (note: number) => call<null>("player_press", { note }),
  release: (note: number) => call<null>("player_release", { note }),
  preview: (note: number) => call<null>("player_preview", { note }),
};

export const midiApi = {
  inputs: () => call<{ connected: string[] }>("list_midi_inputs"),
};

export const micApi = {
  state: () => call<MicStatus>("mic_state"),
  set: (on: boolean) => call<null>("set_mic", { on }),
};

export const updaterApi = {
  state: () => call<UpdateState>("updater_state"),
  install: () => call<null>("updater_install"),
};

export const apiCommands = {
  info: () => call<ApiInfo | null>("api_info"),
  setLan: (on: boolean) => call<ApiInfo>("api_set_lan", { on }),
  pair: () => call<PairingReply>("api_pair_device"),
  devices: () => call<ApiDevice[]>("api_list_devices"),
  revoke: (id: string) => call<null>("api_revoke_device", { id }),
};

export const windowApi = {
  minimize: () => call<null>("window_minimize"),
  toggleMaximize: () => call<null>("window_toggle_maximize"),
  close: () => call<null>("window_close"),
  isMaximized: () => call<boolean>("window_is_maximized"),
};

export const telemetryApi = {
  enabled: () => call<boolean>("telemetry_enabled"),
  setEnabled: (on: boolean) => call<null>("telemetry_set_enabled", { on }),
};

export const appApi = {
  open: () => call<string>("open_logs"),
  clientError: (message: string) => call<null>("client_error", { message }),
};
