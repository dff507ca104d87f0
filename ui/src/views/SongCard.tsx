// One tile of the library grid: cover, import progress or failure, duration, and delete with confirmation.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { TriangleAlert } from "lucide-react";
import { libraryApi } from "../api/commands";
import { SpriteIcon } from "../components/IconSprite";
import { Tooltip } from "../components/Tooltip";
import { coverClass, formatDuration, progressPercent, stageLabel } from "../lib/format";
import { thumbnailUrl } from "../lib/platform";
import type { SongListing } from "../types";

function Cover(props: { song: SongListing }) {
  const { song } = props;
  const url = thumbnailUrl(song);
  // Covers of tiles out of view are fetched and decoded only as they scroll near, off the main thread.
  if (url) {
    return (
      <img
        src={url}
        alt=""
        loading="lazy"
        decoding="async"
        draggable={false}
        className="absolute inset-0 h-full w-full object-cover"
      />
    );
  }
  const icon = song.sourceKind === "bundled" ? "tile-piano" : song.sourceKind === "midi" ? "tile-midi" : "tile-audio";
  return (
    <div className={`absolute inset-0 flex items-center justify-center ${coverClass(song.id)}`}>
      <SpriteIcon name={icon} size={32} />
    </div>
  );
}

/** The delete question over a tile; Escape or a press outside the tile puts it away. */
function DeleteConfirm(props: { id: string; onCancel: () => void }) {
  const { onCancel } = props;
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
    };
    const onPress = (e: MouseEvent) => {
      if (!panel.current?.closest(".song-card")?.contains(e.target as Node)) onCancel();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("mousedown", onPress);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("mousedown", onPress);
    };
  }, [onCancel]);
  return (
    <div ref={panel} className="absolute inset-0 flex flex-col justify-end gap-2.5 bg-bg/85 p-3">
      <div className="flex items-start gap-2">
        <TriangleAlert size={14} className="mt-0.5 shrink-0 text-right-hand" />
        <p className="text-xs leading-relaxed text-ink">Delete this song and its audio? This can't be undone.</p>
      </div>
      <div className="flex justify-end gap-2">
        <button type="button" className="h-7 rounded-md bg-bg-overlay px-2.5 text-xs text-ink hover:bg-line" onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="h-7 rounded-md bg-right-hand px-2.5 text-xs font-medium text-bg"
          onClick={() => void libraryApi.delete(props.id)}
        >
          Delete
        </button>
      </div>
    </div>
  );
}

/** A tile renders again only when its own listing changed: the cache keeps unchanged listings as the same
 *  objects when the list is fetched anew (as it is at every stage of an import), so the other tiles stay. */
export const SongCard = memo(function SongCard(props: { song: SongListing; onOpen: (song: SongListing) => void }) {
  const { song } = props;
  const [confirming, setConfirming] = useState(false);
  const cancel = useCallback(() => setConfirming(false), []);

  return (
    <div className="song-card group flex flex-col gap-2.5" data-song-id={song.id}>
      <div className="relative aspect-video overflow-hidden rounded-lg border border-bg-overlay bg-bg-raised">
        <Cover song={song} />
        <button
          type="button"
          aria-label={`Open ${song.title}`}
          data-press="subtle"
          disabled={song.status !== "ready"}
          className="absolute inset-0 disabled:cursor-default"
          onClick={() => props.onOpen(song)}
        />
        {song.status === "importing" && (
          <div className="pointer-events-none absolute inset-0 flex flex-col justify-end gap-2 bg-black/55 p-3">
            <span className="text-xs text-ink">{stageLabel(song.progress)}</span>
            <div className="h-[3px] overflow-hidden rounded-full bg-line">
              <div
                role="progressbar"
                aria-valuenow={progressPercent(song.progress)}
                className="h-full bg-brand transition-[width]"
                style={{ width: `${progressPercent(song.progress)}%` }}
              />
            </div>
          </div>
        )}
        {song.status === "failed" && (
          <div className="pointer-events-none absolute inset-0 flex flex-col items-center justify-center gap-1.5 bg-black/55 px-3 text-center text-xs text-right-hand">
            <TriangleAlert size={14} />
            <p className="line-clamp-2">{song.error ?? "Import failed"}</p>
          </div>
        )}
        {song.status === "ready" && song.durationMs !== null && (
          <span className="pointer-events-none absolute right-2 bottom-2 rounded bg-bg/70 px-1.5 py-0.5 text-xs tabular-nums">
            {formatDuration(song.durationMs)}
          </span>
        )}
        {confirming ? (
          <DeleteConfirm id={song.id} onCancel={cancel} />
        ) : (
          <Tooltip content="Delete" className="absolute top-2 right-2">
            <button
              type="button"
              aria-label="Delete"
              className="rounded bg-bg/70 p-1.5 text-ink-faint opacity-0 group-hover:opacity-100 hover:text-right-hand"
              onClick={() => setConfirming(true)}
            >
              <SpriteIcon name="tile-trash" size={13} />
            </button>
          </Tooltip>
        )}
      </div>
      <p className="line-clamp-2 h-10 text-sm leading-5 text-ink">{song.title}</p>
    </div>
  );
});
