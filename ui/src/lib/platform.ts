// Facts about where the page runs, and the asset URL of a song's cover.
import { shell } from "../shell";

/** True where the window has no system caption buttons, so the page draws its own (caption buttons,
 *  header padding, thin scroll bars): Windows, and Linux, where the shell's window is undecorated. */
export function isWindows(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): boolean {
  return platform.startsWith("Win") || platform.startsWith("Linux");
}

export function thumbnailUrl(song: { thumbnailPath: string | null }): string | null {
  return song.thumbnailPath ? shell().convertFileSrc(song.thumbnailPath) : null;
}
