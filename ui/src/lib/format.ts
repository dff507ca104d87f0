// Small pure helpers of the library view and the export dialog.
import type { ImportProgress } from "../types";

export const coverHues = [15, 45, 95, 145, 195, 240, 285, 330] as const;

/** The hue of the placeholder of a song without a cover: the same id always gets the same one. */
export function coverHue(id: string): (typeof coverHues)[number] {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) | 0;
  return coverHues[Math.abs(h) % coverHues.length]!;
}

/** The class that colours a placeholder (index.css has one per hue: a library of hundreds of tiles then
 *  sets no inline styles). */
export const coverClass = (id: string) => `cover-hue-${coverHue(id)}`;

/** m:ss of a duration, rounded to the nearest second (halves upward); empty for null. */
export function formatDuration(ms: number | null): string {
  if (ms === null) return "";
  const s = Math.floor(ms / 1000 + 0.5);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function progressPercent(progress: ImportProgress | null): number {
  return progress ? Math.round((progress.done / Math.max(1, progress.total)) * 100) : 0;
}

export function stageLabel(progress: ImportProgress | null): string {
  if (!progress) return "Starting";
  switch (progress.stage) {
    case "fetching":
      return "Fetching details";
    case "downloading":
      return "Downloading";
    case "decoding":
      return "Decoding";
    case "transcribing":
      return `Transcribing ${progressPercent(progress)}%`;
    default:
      return "";
  }
}

const reservedNames = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])$/i;
const maxFileNameChars = 120;

/** A file name made from a song's title that every file system takes: no path separators, no control
 *  characters or characters some systems reserve, no leading or trailing dots or blanks, never empty,
 *  "." or "..", and not too long. The extension is added after the cut. */
export function safeFileName(title: string, extension: string): string {
  let name = Array.from(title.normalize("NFC"))
    .map((c) => (c.charCodeAt(0) < 0x20 || c.charCodeAt(0) === 0x7f || /[/\\:*?"<>|]/.test(c) ? " " : c))
    .join("")
    .replace(/\s+/g, " ")
    .replace(/^[\s.]+|[\s.]+$/g, "");
  name = Array.from(name).slice(0, maxFileNameChars).join("").replace(/[\s.]+$/g, "");
  if (!name || reservedNames.test(name)) name = name ? `${name} song` : "song";
  return `${name}.${extension}`;
}

/** Rounds to the nearest integer, halves to the even one: half a minute is still "just now", a day and
 *  a half is two days. */
function roundHalfEven(x: number): number {
  const r = Math.round(x);
  return r - x === 0.5 && r % 2 !== 0 ? r - 1 : r;
}

/** How long ago an RFC 3339 time was, in whole minutes, hours or days, each rounded to the nearest. */
export function relativeTime(time: string, now: number = Date.now()): string {
  const m = roundHalfEven((now - Date.parse(time)) / 60000);
  if (m < 1) return "just now";
  if (m < 60) return `${m} min ago`;
  const h = roundHalfEven(m / 60);
  if (h < 24) return `${h} h ago`;
  return `${roundHalfEven(h / 24)} d ago`;
}
