// The library screen: a header that moves the window, and the grid of songs.
import { lazy, startTransition, Suspense, useEffect, useState } from "react";
import { AudioLines, Search, Settings } from "lucide-react";
import { useSongs } from "../api/queries";
import { IconSprite } from "../components/IconSprite";
import { WindowControls } from "../components/WindowControls";
import { afterNextPaint, whenIdle } from "../lib/idle";
import { isWindows } from "../lib/platform";
import type { SongListing } from "../types";
import { ImportButton } from "./ImportDialog";
import { SongCard } from "./SongCard";
import { UpdateStatus } from "./UpdateStatus";

// The settings dialog (with its local-network section) is a chunk of its own, fetched when the page is idle.
const loadSettingsDialog = () => import("./SettingsDialog");
const SettingsDialog = lazy(() => loadSettingsDialog().then((m) => ({ default: m.SettingsDialog })));

/** The attribute by which the shell lets a press on an element's own background move the window. */
export const dragRegion = { "data-norvane-drag-region": "true" } as const;

/** At most how many tiles the first frame of a large library holds: five columns by as many rows as the
 *  window's height takes at the lowest a row gets (the title and the gaps alone are 66 px, and the window
 *  is never narrow enough for a cover under 54 px), so the first screen is whole at any window size. */
function firstScreenTiles(): number {
  const columns = 5;
  const lowestRowPx = 120;
  return columns * Math.ceil(window.innerHeight / lowestRowPx);
}

/** The list as the grid shows it: a library longer than a screen first draws the tiles of its first
 *  screen, then the rest in an interruptible render once that frame is drawn. */
function useFirstScreenFirst<T>(items: T[]): T[] {
  const [whole, setWhole] = useState(false);
  const limit = whole ? Infinity : firstScreenTiles();
  const cut = items.length > limit;
  useEffect(() => {
    if (!cut) return;
    return afterNextPaint(() => startTransition(() => setWhole(true)));
  }, [cut]);
  return cut ? items.slice(0, limit) : items;
}

export function LibraryView(props: { onOpen: (song: SongListing) => void }) {
  const [filter, setFilter] = useState("");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const songs = useSongs(filter) ?? [];
  const tiles = useFirstScreenFirst(songs);
  const windows = isWindows();
  useEffect(() => whenIdle(() => void loadSettingsDialog()), []);
  return (
    <div className="flex h-full flex-col">
      <IconSprite />
      <header
        {...dragRegion}
        className={`relative flex h-14 shrink-0 items-center gap-2 ${windows ? "pl-4" : "pr-4 pl-[88px]"}`}
      >
        <AudioLines size={18} className="text-left-hand" />
        <span className="text-[15px] font-semibold tracking-tight">norvane</span>
        <label className="absolute top-1/2 left-1/2 flex h-8 w-[300px] -translate-x-1/2 -translate-y-1/2 items-center gap-2 rounded-lg border border-bg-overlay bg-bg-raised px-2.5">
          <Search size={14} className="shrink-0 text-ink-faint" />
          <input
            type="text"
            spellCheck={false}
            placeholder="Filter"
            aria-label="Filter"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            className="min-w-0 flex-1 bg-transparent text-[13px] outline-none placeholder:text-ink-faint"
          />
        </label>
        <div className="flex-1" />
        <UpdateStatus />
        <ImportButton />
        <button
          type="button"
          aria-label="Settings"
          title="Settings"
          className="flex h-8 w-8 items-center justify-center rounded-lg text-ink-muted hover:bg-bg-overlay hover:text-ink"
          onClick={() => setSettingsOpen(true)}
        >
          <Settings size={16} />
        </button>
        {windows && <WindowControls />}
      </header>
      <main className="min-h-0 flex-1 overflow-y-auto">
        {songs.length === 0 && filter === "" ? (
          <p className="px-6 py-8 text-center text-sm text-ink-faint">
            Nothing here yet. Paste a link or drop a recording to get started.
          </p>
        ) : (
          <div className="song-grid grid grid-cols-5 gap-4 px-6 pt-3 pb-8">
            {tiles.map((song) => (
              <SongCard key={song.id} song={song} onOpen={props.onOpen} />
            ))}
          </div>
        )}
      </main>
      {settingsOpen && (
        <Suspense fallback={null}>
          <SettingsDialog onClose={() => setSettingsOpen(false)} />
        </Suspense>
      )}
    </div>
  );
}
