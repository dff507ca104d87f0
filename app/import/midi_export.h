// MIDI file export: a song's notes as a format 1 file, "Right hand" (with the pedals) and "Left hand",
// 500 ticks per quarter note at 500000 microseconds per quarter note, so one tick is one millisecond.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/database/sqlite.h"
#include "core/error.h"
#include "core/midi/smf.h"
#include "core/notes.h"

namespace nv {

inline constexpr uint16_t kExportTicksPerBeat = 500;
inline constexpr uint32_t kExportTempoUsPerBeat = 500000;

// The file's content: song times less the lead-in shift, clamped to 0 .. the largest encodable tick.
midi::Smf build_export_smf(const SongNotes& doc);

// Creates or truncates the file (new files get 0666 less the umask) and writes the bytes.
Status write_binary_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Reads the song's stored notes and writes them to `path`; "no notes for song {id}" without a notes row.
Status export_midi_file(db::Database& db, std::string_view song_id, const std::filesystem::path& path);

// Refuses an export target that is one of the library's own files: anything inside the media folder
// ("Cannot export into the library's media folder ({path}): ...") and the library database with its
// journal files ("Cannot export over the library database ({path}): ..."), judged after following
// links (also a dangling last one) as the write would, and by identity for hard links. Any other path
// is the user's choice.
Status check_export_target(const std::filesystem::path& target, const std::filesystem::path& data_dir,
                           const std::filesystem::path& media_dir);

}  // namespace nv
