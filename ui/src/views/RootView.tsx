// The page's two screens: the library, or the practice view of the open song.
import { useState } from "react";
import type { SongListing } from "../types";
import { LibraryView } from "./LibraryView";
import { PlayerView } from "./PlayerView";

export function RootView() {
  const [open, setOpen] = useState<SongListing | null>(null);
  return open ? <PlayerView song={open} onBack={() => setOpen(null)} /> : <LibraryView onOpen={setOpen} />;
}
