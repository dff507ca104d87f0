// The practice screen of an open song: its toolbar with the way back to the library.
import { ChevronLeft } from "lucide-react";
import { WindowControls } from "../components/WindowControls";
import { isWindows } from "../lib/platform";
import type { SongListing } from "../types";
import { dragRegion } from "./LibraryView";

export function PlayerView(props: { song: SongListing; onBack: () => void }) {
  const windows = isWindows();
  return (
    <div className="flex h-full flex-col bg-bg-deep">
      <header {...dragRegion} className={`flex h-14 shrink-0 items-center gap-2 bg-bg ${windows ? "pl-4" : "pr-4 pl-[88px]"}`}>
        <button
          type="button"
          aria-label="Back to library"
          title="Back to library"
          className="flex h-8 w-8 items-center justify-center rounded-lg text-ink-muted hover:bg-bg-overlay hover:text-ink"
          onClick={props.onBack}
        >
          <ChevronLeft size={16} />
        </button>
        <span className="truncate text-[13px] font-medium">{props.song.title}</span>
        <div className="flex-1" />
        {windows && <WindowControls />}
      </header>
    </div>
  );
}
