// What the desktop shell puts on the page before its scripts run: the command channel, event subscription,
// the asset URL of a local file, the file dialogs and the application version.

export type Unlisten = () => void;

/** One event as the shell delivers it: its name and its JSON payload. */
export interface ShellEvent<T> {
  event: string;
  payload: T;
}

/** Files dragged onto the window from the desktop. */
export interface DragDropPayload {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position?: { x: number; y: number };
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

export interface SaveDialogOptions {
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

export interface NorvaneShell {
  /** Runs a command of the core; rejects with the core's error text. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Registers a handler for an event from any source; resolves to the function that removes it. */
  listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten>;
  /** Registers a handler for files dragged onto the window; resolves to the function that removes it. */
  onFileDrop(handler: (event: DragDropPayload) => void): Promise<Unlisten>;
  /** The asset-protocol URL of an absolute file path. */
  convertFileSrc(path: string): string;
  dialog: {
    /** The chosen path (or paths with multiple), null when cancelled. */
    open(options?: OpenDialogOptions): Promise<string | string[] | null>;
    /** The chosen path, null when cancelled. */
    save(options?: SaveDialogOptions): Promise<string | null>;
  };
  /** The application version. */
  version(): Promise<string>;
}

declare global {
  interface Window {
    norvane: NorvaneShell;
  }
}

export function shell(): NorvaneShell {
  return window.norvane;
}
