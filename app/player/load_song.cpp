// Loading a song into the player.
#include "app/player/load_song.h"

#include "app/database/song_store.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "core/player/chords.h"
#include "core/player/recording.h"

namespace nv {

Result<bool> load_song_into_player(AppState& app, std::string_view song_id) {
  // A song about to play needs the piano: a bank still held for the window's first paint loads now.
  if (app.player_threads) app.player_threads->load_sound_bank_now();
  auto fingered = ensure_fingering(*app.editor, song_id);
  if (!fingered) return tl::unexpected(fingered.error());
  if (*fingered) invalidate(*app.events, {Domain::SongNotes});
  auto song = db::get_song_row(*app.db, song_id);
  if (!song) return tl::unexpected(song.error());
  auto text = db::read_song_notes_row(*app.db, song_id);
  if (!text) return tl::unexpected(text.error());
  if (!*song || !*text) {
    invalidate(*app.events, {Domain::SongNotes});
    return false;
  }
  auto notes = parse_song_notes(**text);
  if (!notes) return tl::unexpected(notes.error());

  const bool has_audio = (*song)->audio_path.has_value();
  app.player->load(std::string(song_id), player::build_chord_table(notes->notes), notes->pedals, notes->offset_ms,
                   has_audio);
  // The song's own recording is decoded on a thread of its own while sound is on; the piano plays
  // until it arrives.
  if (has_audio && app.player_threads) {
    player::start_recording_loader(app.player, *(*song)->audio_path, std::string(song_id));
  }
  invalidate(*app.events, {Domain::SongNotes});
  telemetry::capture_event("song_loaded", Json{{"source_kind", (*song)->source_kind}, {"has_audio", has_audio}});
  return true;
}

}  // namespace nv
