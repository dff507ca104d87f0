// MIDI files in and out of the library. The import as the file job runs it: the file's notes through the
// score analysis (with the hand model when the file does not say the hands), then stored as the song's
// result; the export writes a song's stored notes as a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/database/sqlite.h"
#include "app/score/hands.h"
#include "core/error.h"
#include "core/notes.h"

namespace nv {

// The notes document the import stores. `hand_model` is used only when neither track names nor a split
// into two groups decide the hands; without one the hands stay as read and no fingers are suggested.
Result<SongNotes> import_midi_file(const std::filesystem::path& path, HandModel* hand_model);

// Imports the file and stores it as the song's result (no audio, its length, the notes): the song is
// then ready. False when the song was deleted meanwhile (nothing stored).
Result<bool> import_midi_song(db::Database& db, std::string_view song_id, const std::filesystem::path& path,
                              HandModel* hand_model);

class AppState;

// The MIDI route of a file import: reads the copy, runs the score analysis (with the hand model when the
// file does not say the hands) and stores the song without audio, which sets it ready.
Status import_midi_route(AppState& app, const std::string& song_id, const std::filesystem::path& file);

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
