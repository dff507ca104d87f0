// Song and notes statements on the library connection.
#include "app/database/song_store.h"

#include <fmt/format.h>

namespace nv::db {
namespace {

// Binds each value in turn to ?1, ?2, ... and stops at the first failure.
template <class... V>
Status bind_all(Statement& st, const V&... values) {
  // SQLite numbers parameters from 1, so the index is raised before each bind: for the values (id,
  // title), id goes to ?1 and title to ?2.
  int index = 0;
  Status status;
  // The fold below calls this for each value from left to right. After a failure the later calls
  // only count on, so the first error is the one returned.
  auto one = [&](const auto& v) {
    ++index;
    if (status) status = st.bind(index, v);
  };
  (one(values), ...);
  return status;
}

// Prepares, binds and runs one statement, which is finalized when this returns. The values must
// come in the order of the numbered parameters; an empty optional is bound as NULL.
template <class... V>
Status run_statement(Connection& conn, std::string_view sql, const V&... values) {
  auto st = conn.prepare(sql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = bind_all(*st, values...); !r) return r;
  return st->run();
}

}  // namespace

// The row must come from a SELECT that names all ten columns, since a column that is not in the
// result is an error, not a default. A NULL is accepted only for audio_path, thumbnail_path,
// duration_ms and error.
Result<Song> song_from_row(const Row& row) {
  Song s;
  auto id = row.text("id");
  if (!id) return tl::unexpected(id.error());
  auto title = row.text("title");
  if (!title) return tl::unexpected(title.error());
  auto source_kind = row.text("source_kind");
  if (!source_kind) return tl::unexpected(source_kind.error());
  auto source = row.text("source");
  if (!source) return tl::unexpected(source.error());
  auto audio_path = row.opt_text("audio_path");
  if (!audio_path) return tl::unexpected(audio_path.error());
  auto thumbnail_path = row.opt_text("thumbnail_path");
  if (!thumbnail_path) return tl::unexpected(thumbnail_path.error());
  auto duration_ms = row.opt_i64("duration_ms");
  if (!duration_ms) return tl::unexpected(duration_ms.error());
  auto status = row.text("status");
  if (!status) return tl::unexpected(status.error());
  auto error = row.opt_text("error");
  if (!error) return tl::unexpected(error.error());
  auto created_at = row.text("created_at");
  if (!created_at) return tl::unexpected(created_at.error());
  s.id = std::move(*id);
  s.title = std::move(*title);
  s.source_kind = std::move(*source_kind);
  s.source = std::move(*source);
  s.audio_path = std::move(*audio_path);
  s.thumbnail_path = std::move(*thumbnail_path);
  s.duration_ms = *duration_ms;
  s.status = parse_song_status(*status);
  s.error = std::move(*error);
  s.created_at = std::move(*created_at);
  return s;
}

Status insert_song_row(Connection& conn, const Song& song) {
  // Built once, on the first call. The ten placeholders pair with the ten names in kSongColumns,
  // so a new column needs a change there, here, in the values below and in song_from_row.
  static const std::string sql =
      fmt::format("INSERT INTO songs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", kSongColumns);
  // The values follow kSongColumns, not the table's own column order: thumbnail_path is sixth
  // here, although a migration added it to the table last. An id that already exists fails on the
  // primary key.
  return run_statement(conn, sql, song.id, song.title, song.source_kind, song.source, song.audio_path,
                       song.thumbnail_path, song.duration_ms, song_status_text(song.status), song.error,
                       song.created_at);
}

Status insert_song(Database& db, const Song& song) {
  auto locked = db.lock();
  return insert_song_row(locked.conn(), song);
}

Result<std::optional<Song>> get_song_row(Connection& conn, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM songs WHERE id = ?1", kSongColumns);
  auto st = conn.prepare(sql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(1, id); !r) return tl::unexpected(r.error());
  auto more = st->step();
  if (!more) return tl::unexpected(more.error());
  // The id is the primary key, so one step settles it: either the single row or no song.
  if (!*more) return std::optional<Song>();
  auto song = song_from_row(st->row());
  if (!song) return tl::unexpected(song.error());
  return std::optional<Song>(std::move(*song));
}

Result<std::optional<Song>> get_song_row(Database& db, std::string_view id) {
  auto locked = db.lock();
  return get_song_row(locked.conn(), id);
}

Result<std::vector<Song>> list_song_rows(Database& db) {
  auto locked = db.lock();
  return list_song_rows(locked.conn());
}

Result<std::vector<Song>> list_song_rows(Connection& conn) {
  // Songs with the same created_at text come in no fixed order among themselves.
  static const std::string sql = fmt::format("SELECT {} FROM songs ORDER BY created_at DESC", kSongColumns);
  auto st = conn.prepare(sql);
  if (!st) return tl::unexpected(st.error());
  std::vector<Song> out;
  for (;;) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    auto song = song_from_row(st->row());
    if (!song) return tl::unexpected(song.error());
    out.push_back(std::move(*song));
  }
  return out;
}

Status set_song_title(Database& db, std::string_view id, std::string_view title) {
  auto locked = db.lock();
  return run_statement(locked.conn(), "UPDATE songs SET title = ?2 WHERE id = ?1", id, title);
}

Status set_song_thumbnail(Database& db, std::string_view id, std::string_view path) {
  auto locked = db.lock();
  return run_statement(locked.conn(), "UPDATE songs SET thumbnail_path = ?2 WHERE id = ?1", id, path);
}

Status mark_song_failed(Database& db, std::string_view id, std::string_view error_text) {
  auto locked = db.lock();
  // Only the status and the error change; stored audio and cover paths stay. A later
  // store_import_result sets the error back to NULL.
  return run_statement(locked.conn(), "UPDATE songs SET status = 'failed', error = ?2 WHERE id = ?1", id,
                       error_text);
}

Result<bool> store_import_result(Database& db, std::string_view id, const std::optional<std::string>& audio_path,
                                 std::optional<int64_t> duration_ms, std::string_view notes_json) {
  // Held for the whole transaction, because the connection is shared and another thread's
  // statement would otherwise run inside it. The transaction is declared later and so destroyed
  // first, which puts its rollback under the lock as well.
  auto locked = db.lock();
  auto& conn = locked.conn();
  auto tx = Transaction::begin(conn);
  if (!tx) return tl::unexpected(tx.error());
  if (auto r = run_statement(conn,
                             "UPDATE songs SET status = 'ready', audio_path = ?2, duration_ms = ?3, error = NULL "
                             "WHERE id = ?1",
                             id, audio_path, duration_ms);
      !r)
    return tl::unexpected(r.error());
  // The count belongs to the UPDATE just run, so it has to be read before another statement
  // changes it. Zero means that no song has this id, and the notes row below would then refer to a
  // missing song.
  if (conn.changes() == 0) {
    tx->rollback();
    return false;
  }
  // song_id is the primary key of song_notes, so a song imported again has its old notes replaced
  // instead of failing on a duplicate.
  if (auto r = run_statement(conn, "INSERT OR REPLACE INTO song_notes (song_id, notes) VALUES (?1, ?2)", id,
                             notes_json);
      !r)
    return tl::unexpected(r.error());
  // Each error return before this point leaves the transaction to its destructor, which rolls
  // back, so a song does not become ready without its notes.
  if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
  return true;
}

Result<std::optional<std::string>> read_song_notes_row(Database& db, std::string_view id) {
  auto locked = db.lock();
  auto st = locked->prepare("SELECT notes FROM song_notes WHERE song_id = ?1");
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(1, id); !r) return tl::unexpected(r.error());
  auto more = st->step();
  if (!more) return tl::unexpected(more.error());
  if (!*more) return std::optional<std::string>();
  // A row whose notes value is not text is an error, which callers can tell apart from the empty
  // result for a missing row.
  auto text = st->row().text("notes");
  if (!text) return tl::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<SongNotes> load_song_notes(Database& db, std::string_view id) {
  // The lock is already released when this call returns, so the parsing below does not hold up
  // other users of the database.
  auto text = read_song_notes_row(db, id);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return failf("no notes for song {}", id);
  return parse_song_notes(**text);
}

Status update_song_notes_row(Database& db, std::string_view id, std::string_view notes_json) {
  auto locked = db.lock();
  // An UPDATE and not an upsert: a save that arrives after the song was deleted does not bring its
  // notes back.
  return run_statement(locked.conn(), "UPDATE song_notes SET notes = ?2 WHERE song_id = ?1", id, notes_json);
}

Result<bool> replace_song_notes_row(Database& db, std::string_view id, std::string_view notes_json) {
  auto locked = db.lock();
  auto r = run_statement(locked.conn(), "UPDATE song_notes SET notes = ?2 WHERE song_id = ?1", id, notes_json);
  if (!r) return tl::unexpected(r.error());
  // Read while the lock is still held, or the count could belong to another thread's statement.
  // SQLite counts matched rows, so saving identical text also answers true.
  return locked->changes() > 0;
}

Result<std::optional<SongFiles>> delete_song_row(Database& db, std::string_view id) {
  auto locked = db.lock();
  std::optional<SongFiles> files;
  {
    // The inner block finalizes this SELECT before the DELETE runs. The paths have to be read
    // first, as they are gone with the row.
    auto st = locked->prepare("SELECT audio_path, thumbnail_path FROM songs WHERE id = ?1");
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind(1, id); !r) return tl::unexpected(r.error());
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (*more) {
      auto audio = st->row().opt_text("audio_path");
      if (!audio) return tl::unexpected(audio.error());
      auto cover = st->row().opt_text("thumbnail_path");
      if (!cover) return tl::unexpected(cover.error());
      // A song without files gives a SongFiles with two empty paths, which differs from the empty
      // result for an unknown id.
      files = SongFiles{std::move(*audio), std::move(*cover)};
    }
  }
  // The notes row goes through ON DELETE CASCADE, which works only because open_library turns
  // foreign keys on. Files on disk are not touched; the caller receives their paths.
  if (auto r = run_statement(locked.conn(), "DELETE FROM songs WHERE id = ?1", id); !r) return tl::unexpected(r.error());
  return files;
}

}  // namespace nv::db
