// MIDI file export: a song's notes as a format 1 file, "Right hand" (with the pedals) and "Left hand",
// 500 ticks per quarter note at 500000 microseconds per quarter note, so one tick is one millisecond.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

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

}  // namespace nv
