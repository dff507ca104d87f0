// The practice view's keys: Space and R drive the transport; with notes selected, letters, digits and
// arrows edit them; Ctrl+Z and Shift+Ctrl+Z undo and redo.
import { useEffect } from "react";
import type { EditOp } from "../types";
import { deleteSelection, editSelection, redoSongEdit, selectNotes, undoSongEdit, useEditorStore } from "../stores/editor";
import { restartPlayback, togglePlayback } from "../stores/playback";

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export type EditKeyAction =
  | { action: "undo" | "redo" | "clear" | "delete"; preventDefault: boolean; stop: boolean }
  | { action: "edit"; op: (ids: number[]) => EditOp; preventDefault: boolean; stop: boolean };

/** What an edit key does with `selected` notes chosen; null when it is not an edit key now. */
export function editKeyAction(e: KeyPress, selected: number): EditKeyAction | null {
  const command = e.ctrlKey || e.metaKey;
  const plain = { preventDefault: false, stop: false };
  if (command && (e.key === "z" || e.key === "Z")) {
    return { action: e.shiftKey ? "redo" : "undo", preventDefault: true, stop: false };
  }
  if (e.key === "Escape") return { action: "clear", ...plain };
  if (selected === 0) return null;
  if (e.key === "Backspace" || e.key === "Delete") return { action: "delete", preventDefault: true, stop: false };
  if (e.key === "l" || e.key === "L") return { action: "edit", op: (ids) => ({ kind: "setHand", ids, left: true }), ...plain };
  if (e.key === "r" || e.key === "R") {
    return { action: "edit", op: (ids) => ({ kind: "setHand", ids, left: false }), preventDefault: false, stop: true };
  }
  if ((e.key === "a" || e.key === "A") && selected >= 2) return { action: "edit", op: (ids) => ({ kind: "align", ids }), ...plain };
  if (/^[0-5]$/.test(e.key) && !command) {
    const finger = Number(e.key);
    return { action: "edit", op: (ids) => ({ kind: "setFinger", ids, finger }), ...plain };
  }
  if (e.key.startsWith("Arrow")) {
    const step = e.shiftKey ? 10 : 1;
    const deltaMs = e.key === "ArrowUp" ? 10 * step : e.key === "ArrowDown" ? -10 * step : 0;
    const deltaPitch = e.key === "ArrowRight" ? step : e.key === "ArrowLeft" ? -step : 0;
    return { action: "edit", op: (ids) => ({ kind: "move", ids, deltaMs, deltaPitch }), preventDefault: true, stop: false };
  }
  return null;
}

/** Edit keys, seen in the capture phase before the transport keys. */
export function useEditShortcuts(songId: string): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const a = editKeyAction(e, useEditorStore.getState().selected.size);
      if (!a) return;
      if (a.preventDefault) e.preventDefault();
      if (a.stop) e.stopImmediatePropagation();
      switch (a.action) {
        case "undo":
          return undoSongEdit(songId);
        case "redo":
          return redoSongEdit(songId);
        case "clear":
          return selectNotes([]);
        case "delete":
          return deleteSelection(songId);
        case "edit":
          return editSelection(songId, a.op);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [songId]);
}

/** Space plays or pauses; R starts over. */
export function useTransportKeys(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.code === "Space") {
        e.preventDefault();
        void togglePlayback();
      } else if (e.key === "r" || e.key === "R") {
        void restartPlayback();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
