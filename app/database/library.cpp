// Opening the library database and its migrations.
#include "app/database/library.h"

#include <sqlite3.h>

#include <array>
#include <string>

#include "core/log.h"

namespace nv::db {
namespace {

constexpr const char* kLogTarget = "norvane_app_lib::state";

// Step n brings a database at version n to version n + 1. The steps are kept as they first shipped:
// a database at any version replays exactly the steps it has not seen.
const std::array<const char*, kSchemaVersion> kMigrationSteps = {
    // 0: songs and their notes documents.
    "CREATE TABLE songs ("
    " id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " source_kind TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " audio_path TEXT,"
    " duration_ms INTEGER,"
    " status TEXT NOT NULL,"
    " error TEXT,"
    " created_at TEXT NOT NULL"
    ");"
    "CREATE TABLE song_notes ("
    " song_id TEXT PRIMARY KEY REFERENCES songs(id) ON DELETE CASCADE,"
    " notes TEXT NOT NULL"
    ");",
    // 1: cover images.
    "ALTER TABLE songs ADD COLUMN thumbnail_path TEXT;",
    // 2: changed nothing that remains in the schema.
    "",
    // 3: demo pieces ever added, so a deleted one is not added again.
    "CREATE TABLE bundled (id TEXT PRIMARY KEY);",
    // 4: paired devices of the local API.
    "CREATE TABLE IF NOT EXISTS api_devices ("
    " id TEXT PRIMARY KEY,"
    " name TEXT,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " created_at TEXT NOT NULL,"
    " last_seen_at TEXT"
    ");",
};

}  // namespace

Result<SharedDb> open_library(const std::filesystem::path& data_dir) {
  auto path = data_dir / kLibraryFileName;
  auto in_context = [&](const Error& e) { return with_context(e, "open {}", path.string()); };
  auto conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return in_context(conn.error());
  // SQLite quietly falls back to read-only when the file cannot be written; every later write would
  // then fail, so the start fails now with the reason.
  if (conn->read_only()) return in_context(Error(sqlite3_errstr(SQLITE_READONLY)));
  if (auto r = conn->set_busy_timeout_ms(kBusyTimeoutMs); !r) return in_context(r.error());
  // The first statement reads the header, so a file that is not a database fails here, unchanged. The
  // version comes before the switch to write-ahead logging, which rewrites the header: a library of a
  // newer version stays as it is, byte for byte.
  auto version = schema_version(*conn);
  if (!version) return in_context(version.error());
  if (*version > kSchemaVersion) {
    log::warn(kLogTarget, "library {} comes from a newer version (schema {}, this one knows {}); left unchanged",
              path.string(), *version, kSchemaVersion);
    if (auto r = conn->exec("PRAGMA foreign_keys = ON;"); !r) return in_context(r.error());
  } else if (auto r = conn->exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); !r) {
    return in_context(r.error());
  }
  return std::make_shared<Database>(std::move(*conn));
}

Result<int64_t> schema_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return tl::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return fail("PRAGMA user_version returned no row");
  return stmt->row().i64("user_version");
}

Result<int> migrate_schema(Connection& conn) {
  auto version = schema_version(conn);
  if (!version) return tl::unexpected(version.error());
  int64_t v = *version;
  if (v >= kSchemaVersion) return 0;  // current, or written by a later version: left unchanged
  if (v < 0) return failf("unknown library schema version {}", v);
  auto tx = Transaction::begin(conn);
  if (!tx) return tl::unexpected(tx.error());
  for (int64_t step = v; step < kSchemaVersion; ++step) {
    if (auto r = conn.exec(kMigrationSteps[static_cast<size_t>(step)]); !r) return tl::unexpected(r.error());
  }
  if (auto r = conn.exec(fmt::format("PRAGMA user_version={}", kSchemaVersion)); !r) return tl::unexpected(r.error());
  if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
  return static_cast<int>(kSchemaVersion - v);
}

Result<int> migrate_schema(Database& db) {
  auto locked = db.lock();
  return migrate_schema(locked.conn());
}

}  // namespace nv::db
