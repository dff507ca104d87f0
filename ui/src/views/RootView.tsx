// The page's two screens: the library, or the practice view of the open song. The practice view (roll,
// fluid layer, editor) is its own script chunk: the library renders without it, and it is fetched once
// the page is idle after its first render, so opening a song rarely waits for it.
import { lazy, Suspense, useEffect, useState } from "react";
import { whenIdle } from "../lib/idle";
import type { SongListing } from "../types";
import { LibraryView } from "./LibraryView";

const loadPlayerView = () => import("./PlayerView");
const PlayerView = lazy(() => loadPlayerView().then((m) => ({ default: m.PlayerView })));

export function RootView() {
  const [open, setOpen] = useState<SongListing | null>(null);
  useEffect(() => whenIdle(() => void loadPlayerView()), []);
  if (!open) return <LibraryView onOpen={setOpen} />;
  return (
    <Suspense fallback={<div className="h-full bg-bg-deep" />}>
      <PlayerView song={open} onBack={() => setOpen(null)} />
    </Suspense>
  );
}
