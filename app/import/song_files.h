// A song's files in the media folder (its audio copy, its cover): finding and removing them safely.
#pragma once

#include <filesystem>
#include <string_view>

namespace nv {

// True when `file` names an entry directly in `folder` or in a folder below it, after resolving
// symbolic links and ".." in the folders on the way (the entry itself may be a link; removing it
// removes the link, never its target).
bool lies_inside_folder(const std::filesystem::path& file, const std::filesystem::path& folder);

// Removes every file of the media folder whose name without its extension is `song_id`, and the download
// tool's leftovers for it (".part", ".ytdl" and format-suffixed files). Failures are
// logged at WARN as "could not remove {}: {}" and otherwise ignored.
void remove_song_files(const std::filesystem::path& media_dir, std::string_view song_id);

// Removes one file a song row names, only when it lies inside the media folder; logs and ignores a
// failure, and logs a path outside the folder without touching it.
void remove_media_file(const std::filesystem::path& media_dir, const std::filesystem::path& file);

}  // namespace nv
