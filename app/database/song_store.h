// Every statement the library runs on songs and their notes documents. Functions taking a Database
// hold its mutex for one statement (or one transaction) and release it before they return; the
// `_row` forms taking a Connection run on a connection the caller has already locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/sqlite.h"
#include "app/songs.h"
#include "core/error.h"
#include "core/notes.h"

namespace nv::db {

// The column list of every statement that reads or writes a whole song, in this order.
inline constexpr const char* kSongColumns =
    "id, title, source_kind, source, audio_path, thumbnail_path, duration_ms, status, error, created_at";

// Reads the ten song columns of the current row by name; a stored value of the wrong type is an error.
Result<Song> song_from_row(const Row& row);

Status insert_song_row(Connection& conn, const Song& song);
Status insert_song(Database& db, const Song& song);
// None when there is no such song.
Result<std::optional<Song>> get_song_row(Database& db, std::string_view id);
Result<std::optional<Song>> get_song_row(Connection& conn, std::string_view id);
// Newest first by the created_at text; one unreadable row fails the whole list.
Result<std::vector<Song>> list_song_rows(Database& db);
Result<std::vector<Song>> list_song_rows(Connection& conn);

// A missing row is no error for the updates.
Status set_song_title(Database& db, std::string_view id, std::string_view title);
Status set_song_thumbnail(Database& db, std::string_view id, std::string_view path);
Status mark_song_failed(Database& db, std::string_view id, std::string_view error_text);

// Marks the song ready with its audio and length and stores its notes, in one transaction. False when
// the song no longer exists (deleted while it imported): nothing is stored then.
Result<bool> store_import_result(Database& db, std::string_view id, const std::optional<std::string>& audio_path,
                                 std::optional<int64_t> duration_ms, std::string_view notes_json);

// The stored notes text, none without a row.
Result<std::optional<std::string>> read_song_notes_row(Database& db, std::string_view id);
// The parsed notes; no row fails with "no notes for song {id}".
Result<SongNotes> load_song_notes(Database& db, std::string_view id);
// Replaces a stored notes document (the editor's save); a missing row is no error.
Status update_song_notes_row(Database& db, std::string_view id, std::string_view notes_json);
// The same, answering whether a document was replaced: false when the song has no notes row (it was
// deleted meanwhile).
Result<bool> replace_song_notes_row(Database& db, std::string_view id, std::string_view notes_json);

// The files a song row names, read before the row is deleted.
struct SongFiles {
  std::optional<std::string> audio_path;
  std::optional<std::string> thumbnail_path;
};
// Deletes the song (its notes row goes with it) and answers the files it named; none when there was
// no such song. Both statements run under one hold of the mutex.
Result<std::optional<SongFiles>> delete_song_row(Database& db, std::string_view id);

}  // namespace nv::db
