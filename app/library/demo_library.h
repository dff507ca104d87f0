// The demo pieces shipped in the resource folder "library" (manifest.json, one notes file per piece,
// optional covers) and their seeding into the song library at every start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/sqlite.h"
#include "core/error.h"
#include "core/notes.h"
#include "core/util.h"

namespace nv {

inline constexpr std::string_view kBundledIdPrefix = "bundled-";
inline constexpr std::string_view kDefaultCoverExtension = "jpg";

// One entry of manifest.json.
struct Piece {
  std::string id;
  std::string title;
  std::string composer;
  std::string source;
  std::optional<std::string> cover;  // file name of the cover image in the library folder
  bool operator==(const Piece&) const = default;
};

// A piece's notes file: the notes and pedals in the piece's own times, before the lead-in.
struct PieceNotes {
  std::vector<Note> notes;
  std::vector<Pedal> pedals;
};

// manifest.json: a JSON array of pieces, read strictly (missing and duplicate keys are errors).
Result<std::vector<Piece>> parse_manifest(std::string_view text);
// {"notes":[...],"pedals":[...]}, read by the notes document's rules.
Result<PieceNotes> parse_piece_notes(std::string_view text);

// Adds every piece not seen before, keeps titles and sources of added pieces in step with the manifest
// and copies missing covers into the media folder. A piece the user deleted stays deleted. Answers the
// number of pieces added. `now` is the creation time of the first piece; each later piece is one
// second older, so a fresh library lists them in manifest order.
Result<size_t> seed_demo_library(db::Database& db, const std::filesystem::path& library_dir,
                                 const std::filesystem::path& media_dir, SystemTime now);
Result<size_t> seed_demo_library(db::Database& db, const std::filesystem::path& library_dir,
                                 const std::filesystem::path& media_dir);

}  // namespace nv
