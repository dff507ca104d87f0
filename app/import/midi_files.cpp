// MIDI files in and out of the library: the import through the score analysis, the export of stored notes.
#include "app/import/midi_files.h"

#include "app/database/song_store.h"
#include "app/score/midi_export.h"
#include "app/score/midi_import.h"
#include "app/score/score_analysis.h"
#include "app/state.h"

namespace nv {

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
  return db::store_import_result(db, song_id, std::nullopt, notes_duration_ms(doc->notes), json);
}

Status import_midi_route(AppState& app, const std::string& song_id, const std::filesystem::path& file) {
  auto doc = import_midi_file(file, app.hand_model.get());
  if (!doc) return tl::unexpected(doc.error());
  // False means the song was deleted meanwhile; the job's finish sees that for itself.
  auto stored = db::store_import_result(*app.db, song_id, std::nullopt, notes_duration_ms(doc->notes),
                                        write_song_notes_json(*doc));
  if (!stored) return tl::unexpected(stored.error());
  return {};
}

Status export_midi_file(db::Database& db, std::string_view song_id, const std::filesystem::path& path) {
  auto text = db::read_song_notes_row(db, song_id);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return failf("no notes for song {}", song_id);
  auto doc = parse_song_notes(**text);
  if (!doc) return tl::unexpected(doc.error());
  auto bytes = midi::write_smf(build_export_smf(*doc));
  return write_binary_file(path, bytes);
}

}  // namespace nv
