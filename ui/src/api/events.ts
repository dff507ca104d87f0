// The four events the core pushes, each wrapped so that components never subscribe to the shell themselves.
import { shell, type DragDropPayload, type Unlisten } from "../shell";
import type { Domain, PlayerState, UpdateState } from "../types";

export const backendEvents = {
  onInvalidated: (cb: (domains: Domain[]) => void): Promise<Unlisten> =>
    shell().listen<{ domains: Domain[] }>("db:invalidated", (e) => cb(e.payload.domains)),
  onPlayerState: (cb: (state: PlayerState) => void): Promise<Unlisten> =>
    shell().listen<PlayerState>("player:state", (e) => cb(e.payload)),
  onUpdaterState: (cb: (state: UpdateState) => void): Promise<Unlisten> =>
    shell().listen<UpdateState>("updater:state", (e) => cb(e.payload)),
  onMaximized: (cb: (maximized: boolean) => void): Promise<Unlisten> =>
    shell().listen<boolean>("window:maximized", (e) => cb(e.payload)),
};

/** The current webview's file drag-and-drop. */
export function onDragDrop(cb: (event: DragDropPayload) => void): Promise<Unlisten> {
  return shell().onFileDrop(cb);
}
