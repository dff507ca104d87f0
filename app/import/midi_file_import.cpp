// MIDI file import through the score analysis into the library.
#include "app/import/midi_file_import.h"

#include "app/database/song_store.h"
#include "app/import/midi_import.h"
#include "app/import/score_analysis.h"
#include "app/state.h"


namespace nv {

// Turns a MIDI file into analysed notes and stores them as a song's result. Both storing functions
// go through import_midi_file, whose callback passes the hand model to analyze_notes only when the
// reader asks for it, and both return before the store when that step fails. import_midi_song
// hands the store's bool to its caller, while midi_import_route reports only success or an error.
Result<SongNotes> import_midi_file(const std::filesystem::path& path, HandModel* hand_model) {
  return import_midi_file(path, [hand_model](std::vector<Note> notes, std::vector<Pedal> pedals, bool use_model) {
    return analyze_notes(std::move(notes), std::move(pedals), use_model ? hand_model : nullptr);
  });
}

Result<bool> import_midi_song(db::Database& db, std::string_view song_id, const std::filesystem::path& path,
                              HandModel* hand_model) {
  auto doc = import_midi_file(path, hand_model);
  if (!doc) return tl::unexpected(doc.error());
  std::string json;
  json.reserve(128);
  json += write_song_notes_json(*doc);
  // The nullopt stands where the audio stage passes its audio path, since a MIDI song has no
  // audio.
  return db::store_import_result(db, song_id, std::nullopt, notes_duration_ms(doc->notes), json);
}

Status midi_import_route(AppState& app, const std::string& song_id, const std::filesystem::path& file) {
  auto doc = import_midi_file(file, app.hand_model.get());
  if (!doc) return tl::unexpected(doc.error());
  // False means the song was deleted meanwhile; the job's finish sees that for itself.
  auto stored = db::store_import_result(*app.db, song_id, std::nullopt, notes_duration_ms(doc->notes),
                                        write_song_notes_json(*doc));
  if (!stored) return tl::unexpected(stored.error());
  return {};
}

}  // namespace nv
