// MIDI file import through the score analysis into the library.
#include "app/import/midi_file_import.h"

#include "app/database/song_store.h"
#include "app/import/midi_import.h"
#include "app/import/score_analysis.h"
#include "app/state.h"

#include <map>
#include <mutex>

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

namespace {

// One hand model per models folder, loaded when an import first needs it.
Result<std::shared_ptr<HandModel>> shared_hand_model(const std::filesystem::path& models_dir) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<HandModel>> loaded;
  std::lock_guard lock(mutex);
  auto& slot = loaded[models_dir];
  if (!slot) {
    auto model = HandModel::load(models_dir / "hands.onnx");
    if (!model) return tl::unexpected(model.error());
    slot = *model;
  }
  return slot;
}

}  // namespace

Status midi_import_route(AppState& app, const std::string& song_id, const std::filesystem::path& file) {
  auto doc = import_midi_file(file, [&app](std::vector<Note> notes, std::vector<Pedal> pedals, bool use_model) -> Result<SongNotes> {
    std::shared_ptr<HandModel> model;
    if (use_model) {
      auto loaded = shared_hand_model(app.models_dir);
      if (!loaded) return tl::unexpected(loaded.error());
      model = *loaded;
    }
    return analyze_notes(std::move(notes), std::move(pedals), model.get());
  });
  if (!doc) return tl::unexpected(doc.error());
  // False means the song was deleted meanwhile; the job's finish sees that for itself.
  auto stored = db::store_import_result(*app.db, song_id, std::nullopt, notes_duration_ms(doc->notes),
                                        write_song_notes_json(*doc));
  if (!stored) return tl::unexpected(stored.error());
  return {};
}

}  // namespace nv
