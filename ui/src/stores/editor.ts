// The note selection and the pointer's editing state of the practice view. Indices refer to the song's
// current notes array as it stood when they were taken.
import { create } from "zustand";
import { editApi } from "../api/commands";
import type { EditOp } from "../types";
import { unloadSongFromPlayer } from "./playback";

export interface EditPreview {
  ids: Set<number>;
  deltaMs: number;
  deltaPitch: number;
  deltaDurationMs: number;
}

export interface EditorState {
  selected: Set<number>;
  hoverPitch: number | null;
  /** Page-clock milliseconds of the pointer's last move over the roll. */
  hoverAt: number;
  preview: EditPreview | null;
  fingerPicker: { id: number; x: number; y: number } | null;
}

export const useEditorStore = create<EditorState>(() => ({
  selected: new Set(),
  hoverPitch: null,
  hoverAt: 0,
  preview: null,
  fingerPicker: null,
}));

const set = useEditorStore.setState;

export function resetEditor(): void {
  set({ selected: new Set(), hoverPitch: null, preview: null, fingerPicker: null });
}

export function selectNotes(ids: Iterable<number>, toggle = false): void {
  if (!toggle) return set({ selected: new Set(ids) });
  const next = new Set(useEditorStore.getState().selected);
  for (const id of ids) {
    if (next.has(id)) next.delete(id);
    else next.add(id);
  }
  set({ selected: next });
}

const logFailure = (what: string) => (err: unknown) => console.error(`${what} failed:`, err);

export function editSelection(songId: string, makeOp: (ids: number[]) => EditOp): void {
  const ids = [...useEditorStore.getState().selected];
  if (ids.length === 0) return;
  editApi.apply(songId, makeOp(ids)).catch(logFailure("edit"));
}

export function deleteSelection(songId: string): void {
  editSelection(songId, (ids) => ({ kind: "delete", ids }));
  set({ selected: new Set() });
}

export function undoSongEdit(songId: string): void {
  set({ selected: new Set() });
  editApi.undo(songId).catch(logFailure("undo"));
}

export function redoSongEdit(songId: string): void {
  set({ selected: new Set() });
  editApi.redo(songId).catch(logFailure("redo"));
}

export function resetPlayerView(): void {
  resetEditor();
  void unloadSongFromPlayer();
}
