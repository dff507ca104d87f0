// Removal of a song's files from the media folder.
#include "app/import/song_files.h"

#include <cctype>

#include "core/log.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLogTarget = "norvane_app_lib::import";

// The download tool's leftovers for a song: "<id>.m4a.part", "<id>.m4a.part-Frag3", "<id>.m4a.ytdl",
// "<id>.f140.m4a" (one format of several) and "<id>.temp.m4a".
bool is_download_leftover(std::string_view name, std::string_view song_id) {
  if (!name.starts_with(song_id) || name.size() <= song_id.size() || name[song_id.size()] != '.') return false;
  std::string_view rest = name.substr(song_id.size() + 1);
  if (rest.ends_with(".part") || rest.find(".part-Frag") != std::string_view::npos || rest.ends_with(".ytdl"))
    return true;
  if (rest.starts_with("temp.")) return true;
  if (rest.size() > 2 && rest[0] == 'f' && std::isdigit(static_cast<unsigned char>(rest[1]))) {
    size_t i = 1;
    while (i < rest.size() && std::isalnum(static_cast<unsigned char>(rest[i]))) ++i;
    return i < rest.size() && rest[i] == '.';
  }
  return false;
}

}  // namespace

bool lies_inside_folder(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") return false;
  fs::path parent = fs::canonical(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
  if (ec) return false;
  fs::path rel = parent.lexically_relative(root);
  if (rel.empty()) return false;
  return *rel.begin() != "..";
}

void remove_media_file(const fs::path& media_dir, const fs::path& file) {
  if (!lies_inside_folder(file, media_dir)) {
    // A row may name any path (an older version stored the imported file's own path); only files of
    // the media folder belong to the library.
    log::warn(kLogTarget, "not removing {}: outside the media folder", file.string());
    return;
  }
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) log::warn(kLogTarget, "could not remove {}: {}", file.string(), ec.message());
}

void remove_song_files(const fs::path& media_dir, std::string_view song_id) {
  std::error_code ec;
  fs::directory_iterator it(media_dir, ec);
  if (ec) return;  // no media folder, nothing to remove
  for (const auto& entry : it) {
    const fs::path& p = entry.path();
    if (p.stem() != song_id && !is_download_leftover(p.filename().string(), song_id)) continue;
    std::error_code rm;
    if (entry.is_directory(rm)) continue;
    fs::remove(p, rm);
    if (rm) log::warn(kLogTarget, "could not remove {}: {}", p.string(), rm.message());
  }
}

}  // namespace nv
