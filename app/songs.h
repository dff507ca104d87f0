// The song record of the library, its import status, the listing view with its source label, and
// their JSON forms for the interface and the tools.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"

namespace nv {

enum class SongStatus { Importing, Ready, Failed };

// "ready" and "failed" read as such; every other text (including "importing") reads as Importing.
SongStatus parse_song_status(std::string_view text);
std::string_view song_status_text(SongStatus status);

// The live progress of a running import: stage "fetching", "downloading", "decoding" or
// "transcribing", and a count of done out of total.
struct ImportProgress {
  std::string stage;
  uint64_t done = 0;
  uint64_t total = 1;
  bool operator==(const ImportProgress&) const = default;
};

// One song of the library; fields in the order of the table's columns and of the JSON keys.
struct Song {
  std::string id;
  std::string title;
  std::string source_kind;  // "url", "file", "midi" or "bundled"
  std::string source;
  std::optional<std::string> audio_path;
  std::optional<std::string> thumbnail_path;
  std::optional<int64_t> duration_ms;
  SongStatus status = SongStatus::Importing;
  std::optional<std::string> error;
  std::string created_at;  // RFC 3339 UTC text
  bool operator==(const Song&) const = default;
};

// Where a song came from, as the library shows it: a link's host without leading "www." (or "Link"),
// "MIDI", "Bundled" or "Upload".
std::string source_label(std::string_view source_kind, std::string_view source);

// A song as listed: the song, its running import's progress, and its source label.
struct SongView {
  SongView(Song s, std::optional<ImportProgress> p);
  Song song;
  std::optional<ImportProgress> progress;
  std::string source_label;
};

// The "status" and "durationMs" entries of a song object.
void serialize_song_status(Json& object, SongStatus status);
void song_duration_ms_field(Json& object, const std::optional<int64_t>& duration_ms);

// {"id","title","sourceKind","source","audioPath","thumbnailPath","durationMs","status","error",
// "createdAt"} in this order; absent values are null.
Json song_to_json(const Song& song);
// The song's ten keys, then "progress" (null or {"stage","done","total"}) and "sourceLabel".
Json song_view_to_json(const SongView& view);
Json import_progress_to_json(const std::optional<ImportProgress>& progress);

// The tools' form of a song: the same twelve keys in byte order of their names.
nlohmann::json song_json(const SongView& view);
nlohmann::json song_view_to_value(const SongView& view);

// The songs of a listing, in row order: with a non-empty `filter` (already trimmed and lower-cased)
// only those whose lower-cased title contains it; each with a copy of its running import's progress.
std::vector<SongView> song_listing(const std::vector<Song>& rows, std::string_view filter,
                                   const std::map<std::string, ImportProgress>& progress);

}  // namespace nv
