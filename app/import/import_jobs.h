// Import jobs: a song from a local file or a web link. The start checks the input, creates the song
// row and returns its id at once; the job runs on a thread of its own and always ends in one finish
// that records a failure, announces the end and reports "import_finished".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/songs.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "core/url.h"

namespace nv {

class AppState;

inline constexpr const char* kImportTarget = "norvane_app_lib::import";
// A file import copies at most this much; larger files fail with a clear error.
inline constexpr uint64_t kMaxImportFileBytes = 2ull << 30;
// A cover picture larger than this is not kept.
inline constexpr uint64_t kMaxCoverBytes = 20ull << 20;
inline constexpr std::chrono::seconds kCoverTimeout{30};
inline constexpr size_t kMaxReportedErrorChars = 300;

// Starts an import from a web link (http or https); gives the new song's id.
Result<std::string> start_url_import(const std::shared_ptr<AppState>& app, std::string_view link);
// Starts an import from a local file (a MIDI file by its extension, else audio); gives the new song's id.
Result<std::string> start_file_import(const std::shared_ptr<AppState>& app, const std::filesystem::path& path);

// A song's live progress: stored, then announced with "songs".
void set_import_stage(AppState& app, const std::string& song_id, std::string_view stage, uint64_t done,
                      uint64_t total);
void clear_import_stage(AppState& app, const std::string& song_id);
// The transcription stage's progress report: "transcribing", done of total.
void report_transcribing_progress(AppState& app, const std::string& song_id, uint64_t done, uint64_t total);

// What a file import is called: the title from the path's file stem ("Untitled" without a file name),
// the MIDI flag from its extension, and the extension as written (empty when there is none).
struct FileImportNames {
  std::string title;
  bool midi = false;
  std::optional<std::string> extension;
};
FileImportNames file_import_names(const std::filesystem::path& path);

// The title of a link import whose tool run failed: host without "www.", path, "?" and the query.
std::string fallback_link_title(const Url& url);

// The cover's file extension from its link: "jpg", "jpeg", "png" or "webp", else "jpg".
std::string cover_extension(std::string_view thumbnail_link);

// The properties of "import_finished".
Json import_finished_properties(std::string_view kind, const Status& outcome, double secs,
                                const std::optional<Song>& song);

}  // namespace nv
