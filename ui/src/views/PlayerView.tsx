// The practice and editing screen of one song: loads it into the player, mirrors the player's state,
// and lays out the toolbar, the roll area and the keyboard strip.
import { useEffect, useLayoutEffect } from "react";
import { backendEvents } from "../api/events";
import { useSongNotes } from "../api/queries";
import { releaseWhenResolved } from "../lib/subscription";
import { resetPlayerView } from "../stores/editor";
import { advancePlaybackClock, loadSongInPlayer, setSongChords, syncPlaybackClock } from "../stores/playback";
import type { SongListing } from "../types";
import { FingerPicker } from "../roll/FingerPicker";
import { KeyboardView } from "../roll/KeyboardView";
import { PianoRoll } from "../roll/PianoRoll";
import type { Note } from "../types";
import { PlayerToolbar, WaitToggles } from "./PlayerToolbar";
import { useEditShortcuts, useTransportKeys } from "./shortcuts";

/** Mirrors "player:state" and runs the playback clock's frame loop while the view is shown. */
function usePlayerSync(): void {
  useEffect(() => releaseWhenResolved(backendEvents.onPlayerState((s) => syncPlaybackClock(s))), []);
  // Started before the view's first paint.
  useLayoutEffect(() => {
    let frame = requestAnimationFrame(function step(t) {
      advancePlaybackClock(t);
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, []);
  useTransportKeys();
}

const noNotes: Note[] = [];

export function PlayerView(props: { song: SongListing; onBack: () => void }) {
  const { song } = props;
  usePlayerSync();
  useEditShortcuts(song.id);
  useEffect(() => {
    void loadSongInPlayer(song.id);
    return resetPlayerView;
  }, [song.id]);
  const notes = useSongNotes(song.id);
  useEffect(() => {
    if (notes) setSongChords(notes.chords);
  }, [notes]);
  return (
    <div className="flex h-full flex-col">
      <PlayerToolbar songId={song.id} title={song.title} hasRecording={song.audioPath !== null} onBack={props.onBack} />
      <div className="relative min-h-0 flex-1 bg-bg-deep">
        <PianoRoll songId={song.id} notes={notes?.notes ?? noNotes} />
        <WaitToggles />
      </div>
      <div className="h-[15%] shrink-0 border-t border-line">
        <KeyboardView notes={notes?.notes ?? noNotes} />
      </div>
      <FingerPicker songId={song.id} />
    </div>
  );
}
