// Seeding the demo library's pieces into the song library.
#include "app/library/demo_library.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/database/song_store.h"
#include "app/score/lead_in.h"
#include "app/songs.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

// The whole file, or "read {path}" with the system's reason as its cause.
Result<std::string> read_text(const fs::path& path) {
  // errno is cleared first so that a value left by an earlier call can't be reported as the
  // reason; if the open fails without setting it, ENOENT stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return with_context(Error(std::strerror(errno != 0 ? errno : ENOENT)), "read {}", path.string());
  std::ostringstream ss;
  // For an empty file this sets the fail bit on ss, not on in, so the result is an empty string
  // rather than an error.
  ss << in.rdbuf();
  if (in.bad()) return with_context(Error("read failed"), "read {}", path.string());
  return ss.str();
}

// A piece's id and cover name become file names in the library and media folders; only a single,
// ordinary name component may do that, never a path that leads elsewhere.
bool is_plain_file_name(std::string_view name) {
  // A NUL is refused because a system call would take the name as ending there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The cover's extension as written, "jpg" when the name has none.
std::string cover_extension(const std::string& cover) {
  std::string ext = fs::path(cover).extension().string();
  // The extension comes with its dot: "a.png" gives ".png" and returns "png", while "cover" gives
  // "" and "cover." gives ".", and both fall back to the default.
  if (ext.size() <= 1) return std::string(kDefaultCoverExtension);
  return ext.substr(1);
}

// Inserts the piece's song and notes when its id was never recorded; true when it was new.
Result<bool> add_piece_once(db::Database& db, const Song& song, const std::string& notes_json) {
  // The lock is held to the end of the function. It is declared before the transaction, so it is
  // released after the transaction object is gone.
  auto locked = db.lock();
  auto& conn = locked.conn();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return tl::unexpected(tx.error());
  // The id mark, the song row and the notes share one transaction, so they are committed together.
  // An id already recorded is ignored rather than reported as an error.
  auto mark = conn.prepare("INSERT OR IGNORE INTO bundled (id) VALUES (?1)");
  if (!mark) return tl::unexpected(mark.error());
  if (auto r = mark->bind(1, song.id); !r) return tl::unexpected(r.error());
  if (auto r = mark->run(); !r) return tl::unexpected(r.error());
  // This must be read before the next insert, which would replace the count. An ignored insert
  // changes no rows and gives 0.
  bool added = conn.changes() > 0;
  if (added) {
    if (auto r = db::insert_song_row(conn, song); !r) return tl::unexpected(r.error());
    auto notes = conn.prepare("INSERT INTO song_notes (song_id, notes) VALUES (?1, ?2)");
    if (!notes) return tl::unexpected(notes.error());
    if (auto r = notes->bind(1, song.id); !r) return tl::unexpected(r.error());
    if (auto r = notes->bind(2, notes_json); !r) return tl::unexpected(r.error());
    if (auto r = notes->run(); !r) return tl::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
  return added;
}

// Writes just these two columns; the creation time, duration and notes of a stored song stay as
// they were first inserted.
Status refresh_title_and_source(db::Database& db, const Song& song) {
  auto locked = db.lock();
  auto st = locked->prepare("UPDATE songs SET title = ?2, source = ?3 WHERE id = ?1");
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(1, song.id); !r) return r;
  if (auto r = st->bind(2, song.title); !r) return r;
  if (auto r = st->bind(3, song.source); !r) return r;
  return st->run();
}

// Works from the row as stored, so a song that already has a thumbnail path is left alone even if
// the manifest names another cover.
Status copy_missing_cover(db::Database& db, const Piece& piece, const Song& stored, const fs::path& library_dir,
                          const fs::path& media_dir) {
  if (!piece.cover || stored.thumbnail_path) return {};
  fs::path from = library_dir / *piece.cover;
  std::error_code ec;
  // A cover that is named but absent from the library folder is no error; the song simply stays
  // without a thumbnail.
  if (!fs::is_regular_file(from, ec)) return {};
  // The copy is named after the song, not the cover: song "bundled-x" with cover "a.png" gives
  // "bundled-x.png".
  fs::path to = media_dir / (stored.id + "." + cover_extension(*piece.cover));
  // Overwriting lets a copy succeed when an earlier run left the file but did not get as far as
  // storing its path.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return with_context(Error(ec.message()), "copy {}", from.string());
  return db::set_song_thumbnail(db, stored.id, to.string());
}

}  // namespace

// Pieces are committed one by one, so an error at the third leaves the first two in place. The
// next run finds their ids recorded and goes on past them.
Result<size_t> seed_demo_library(db::Database& db, const fs::path& library_dir, const fs::path& media_dir,
                                 SystemTime now) {
  auto manifest_text = read_text(library_dir / "manifest.json");
  if (!manifest_text) return tl::unexpected(manifest_text.error());
  auto pieces = parse_manifest(*manifest_text);
  if (!pieces) return tl::unexpected(pieces.error());

  size_t added = 0;
  for (size_t i = 0; i < pieces->size(); ++i) {
    const Piece& piece = (*pieces)[i];
    // Both names are checked before either is used to build a path.
    if (!is_plain_file_name(piece.id)) return failf("invalid piece id `{}`", piece.id);
    if (piece.cover && !is_plain_file_name(*piece.cover)) return failf("invalid cover name `{}`", *piece.cover);

    auto notes_text = read_text(library_dir / (piece.id + ".json"));
    if (!notes_text) return tl::unexpected(notes_text.error());
    auto parsed = parse_piece_notes(*notes_text);
    if (!parsed) return tl::unexpected(parsed.error());
    // Orders by time, then by note value; notes equal in both keep their order from the file.
    std::stable_sort(parsed->notes.begin(), parsed->notes.end(), [](const Note& a, const Note& b) {
      return a.time != b.time ? a.time < b.time : a.note < b.note;
    });
    SongNotes doc = apply_lead_in(std::move(parsed->notes), std::move(parsed->pedals));

    // The latest end counts, not the end of the last note to start: notes at 0 lasting 500 and at
    // 100 lasting 200 give 500. Without notes it stays 0.
    int64_t duration = 0;
    for (const Note& n : doc.notes) duration = std::max(duration, sat_add(n.time, n.duration));

    Song song;
    song.id = std::string(kBundledIdPrefix) + piece.id;
    song.title = piece.composer + ": " + piece.title;
    song.source_kind = "bundled";
    song.source = piece.source;
    song.status = SongStatus::Ready;
    song.duration_ms = duration;
    // Takes effect for new pieces alone, since the refresh further down does not write the
    // creation time.
    song.created_at = rfc3339_utc(now - std::chrono::seconds(static_cast<int64_t>(i)));

    auto was_new = add_piece_once(db, song, write_song_notes_json(doc));
    if (!was_new) return tl::unexpected(was_new.error());
    if (*was_new) ++added;

    // Read back even for a new piece, because the cover step needs the stored thumbnail path. The
    // outer result carries a database error, the inner one tells whether the row exists.
    auto stored = db::get_song_row(db, song.id);
    if (!stored) return tl::unexpected(stored.error());
    if (!*stored) continue;  // deleted by the user; its bundled row keeps it from coming back
    // Comparing first spares a write at each start when the manifest has not changed.
    if ((*stored)->title != song.title || (*stored)->source != song.source) {
      if (auto r = refresh_title_and_source(db, song); !r) return tl::unexpected(r.error());
    }
    if (auto r = copy_missing_cover(db, piece, **stored, library_dir, media_dir); !r) return tl::unexpected(r.error());
  }
  return added;
}

Result<size_t> seed_demo_library(db::Database& db, const fs::path& library_dir, const fs::path& media_dir) {
  return seed_demo_library(db, library_dir, media_dir, std::chrono::system_clock::now());
}

}  // namespace nv
