// MIDI files in and out of the library: the import through the score analysis, the export of stored notes.
#include "app/import/midi_files.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/database/library.h"
#include "app/database/song_store.h"
#include "app/score/midi_export.h"
#include "app/score/midi_import.h"
#include "app/score/score_analysis.h"
#include "app/state.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

// Links followed by hand at the end of an export path before giving up.
constexpr int kMaxLinkHops = 40;

// The path a write would reach: links at its end followed (also a dangling one), then the rest made
// canonical as far as it exists.
fs::path resolve_write_target(const fs::path& target) {
  std::error_code ec;
  fs::path p = fs::absolute(target, ec);
  if (ec) p = target;
  for (int hop = 0; hop < kMaxLinkHops && fs::is_symlink(fs::symlink_status(p, ec)); ++hop) {
    fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  // A trailing empty component ("media/") still counts as the folder itself.
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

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

Status check_export_target(const fs::path& target, const fs::path& data_dir, const fs::path& media_dir) {
  fs::path resolved = resolve_write_target(target);
  if (is_inside(resolved, canonical_or_normal(media_dir)))
    return failf("Cannot export into the library's media folder ({}): choose another place", target.string());
  fs::path database = data_dir / db::kLibraryFileName;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path file = database;
    file += suffix;
    // By name, and by identity for hard links and other names of the same file.
    if (resolved == canonical_or_normal(file) || same_file(resolved, file))
      return failf("Cannot export over the library database ({}): choose another file", target.string());
  }
  return {};
}

}  // namespace nv
