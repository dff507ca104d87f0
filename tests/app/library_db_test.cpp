// The library database file: opening it and migrating databases of every earlier (and a later) schema
// version, with fixtures written by the tests in the shape each version had.
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/database/library.h"
#include "app/database/sqlite.h"
#include "core/log.h"
#include "core/util.h"
#include "tests/support/temp_dir.h"

namespace nv::db {
namespace {

namespace fs = std::filesystem;
using nv::testing::TempDir;

// The schema as each released version left it.
const char* kSongsV0 =
    "CREATE TABLE songs (id TEXT PRIMARY KEY, title TEXT NOT NULL, source_kind TEXT NOT NULL, source TEXT NOT NULL,"
    " audio_path TEXT, duration_ms INTEGER, status TEXT NOT NULL, error TEXT, created_at TEXT NOT NULL);"
    "CREATE TABLE song_notes (song_id TEXT PRIMARY KEY REFERENCES songs(id) ON DELETE CASCADE, notes TEXT NOT NULL);";
// ADD COLUMN appends to the table, so this column comes last in upgraded databases, and the tests
// rely on that order.
const char* kThumbnail = "ALTER TABLE songs ADD COLUMN thumbnail_path TEXT;";
const char* kBundled = "CREATE TABLE bundled (id TEXT PRIMARY KEY);";
const char* kDevices =
    "CREATE TABLE api_devices (id TEXT PRIMARY KEY, name TEXT, token_hash TEXT NOT NULL UNIQUE,"
    " created_at TEXT NOT NULL, last_seen_at TEXT);";

// Opens the file without open_library, so a fixture can be written or looked at without the
// library's own handling. It returns a value, so it cannot use ASSERT and reports a failed open
// with EXPECT.
Connection raw_open(const fs::path& file) {
  auto c = Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c) << error_text(c.error());
  return std::move(*c);
}

// ASSERT leaves only this helper. The calling test goes on, with the failure recorded.
void exec_ok(Connection& c, const std::string& sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r) << sql << ": " << error_text(r.error());
}

// A database file at `version` with the tables that version had and two songs, one with notes.
void write_fixture(const fs::path& file, int64_t version, const std::string& extra_sql = "") {
  auto c = raw_open(file);
  std::string sql = kSongsV0;
  // Adds up what each version brought. Version 3 has the same tables as version 2 here, and
  // versions 0 and -1 get just the two basic tables.
  if (version >= 2) sql += kThumbnail;
  if (version >= 4) sql += kBundled;
  if (version >= 5) sql += kDevices;
  sql += extra_sql;
  sql +=
      "INSERT INTO songs (id, title, source_kind, source, audio_path, duration_ms, status, error, created_at)"
      " VALUES ('a', 'First', 'file', '/x/a.wav', '/m/a.wav', 1234, 'ready', NULL, '2026-01-01T00:00:00+00:00'),"
      "        ('b', 'Second', 'url', 'https://e.test/v', NULL, NULL, 'failed', 'boom', '2026-01-02T00:00:00+00:00');"
      "INSERT INTO song_notes (song_id, notes) VALUES ('a', '{\"notes\":[],\"pedals\":[],\"offsetMs\":0}');";
  sql += fmt::format("PRAGMA user_version={};", version);
  exec_ok(c, sql);
}

std::set<std::string> tables(Connection& c) {
  std::set<std::string> out;
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  EXPECT_TRUE(st);
  while (*st->step()) out.insert(*st->row().text("name"));
  return out;
}

// The whole schema text, to show that nothing changed.
std::string schema_text(Connection& c) {
  std::string out;
  // Sorted by name so that two readings can be compared. The indexes SQLite makes for PRIMARY KEY
  // and UNIQUE have no SQL text, so their NULL becomes an empty line.
  auto st = c.prepare("SELECT sql FROM sqlite_master ORDER BY name");
  while (*st->step()) out += st->row().opt_text("sql")->value_or("") + "\n";
  return out;
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  while (*st->step()) out.push_back(*st->row().text("name"));
  return out;
}

int64_t count(Connection& c, const std::string& table) {
  auto st = c.prepare("SELECT count(*) AS n FROM " + table);
  // The step is what fetches the row, so it has to run before the count is read.
  EXPECT_TRUE(*st->step());
  return *st->row().i64("n");
}

TEST(Migrations, NewFileGetsFourTablesAndVersionFiveAndASecondRunDoesNothing) {
  TempDir dir;
  auto db = open_library(dir.path());
  ASSERT_TRUE(db) << error_text(db.error());
  auto steps = migrate_schema(**db);
  ASSERT_TRUE(steps) << error_text(steps.error());
  // One step for each version from 0 to 5. The full count also shows that open_library itself does
  // not migrate.
  EXPECT_EQ(*steps, 5);
  auto locked = (*db)->lock();
  EXPECT_EQ(tables(locked.conn()), (std::set<std::string>{"songs", "song_notes", "bundled", "api_devices"}));
  EXPECT_EQ(*schema_version(locked.conn()), 5);
  EXPECT_EQ(columns(locked.conn(), "songs"),
            (std::vector<std::string>{"id", "title", "source_kind", "source", "audio_path", "duration_ms", "status",
                                      "error", "created_at", "thumbnail_path"}));
  // Uses the overload for a connection, as the lock is already held here. At version 5 no step is
  // left to run.
  EXPECT_EQ(*migrate_schema(locked.conn()), 0);
}

TEST(Migrations, EveryEarlierVersionKeepsItsRowsAndReachesVersionFive) {
  for (int64_t version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    write_fixture(dir / kLibraryFileName, version);
    auto db = open_library(dir.path());
    ASSERT_TRUE(db) << error_text(db.error());
    auto steps = migrate_schema(**db);
    ASSERT_TRUE(steps) << error_text(steps.error());
    // Only the steps still needed are run: a file at version 3 takes 2.
    EXPECT_EQ(*steps, 5 - version);
    auto locked = (*db)->lock();
    auto& c = locked.conn();
    EXPECT_EQ(*schema_version(c), 5);
    EXPECT_EQ(tables(c), (std::set<std::string>{"songs", "song_notes", "bundled", "api_devices"}));
    EXPECT_EQ(columns(c, "songs").back(), "thumbnail_path");
    EXPECT_EQ(count(c, "songs"), 2);
    EXPECT_EQ(count(c, "song_notes"), 1);
    auto st = c.prepare("SELECT title, duration_ms, thumbnail_path FROM songs WHERE id = 'a'");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->row().text("title"), "First");
    EXPECT_EQ(*st->row().opt_i64("duration_ms"), 1234);
    // The fixtures never fill this column, so it is NULL whether it was there before or was added
    // by the migration.
    EXPECT_EQ(*st->row().opt_text("thumbnail_path"), std::nullopt);
  }
}

// Keeps the warnings.
class WarnLog : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level >= log::Level::Warn; }
  // Stores whatever it is given, so the choice of levels rests on enabled(). The lock allows for
  // messages from several threads.
  void write(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(message);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(Migrations, LaterVersionIsUsedWithoutAnyChange) {
  TempDir dir;
  auto file = dir / kLibraryFileName;
  // The additional table stands for something this program does not know, and it must survive.
  write_fixture(file, 7, "CREATE TABLE from_the_future (x INTEGER);");
  std::string before;
  {
    // The inner block ends this connection before the file's bytes are read.
    auto c = raw_open(file);
    before = schema_text(c);
  }
  const auto bytes_before = read_file(file);
  ASSERT_TRUE(bytes_before);
  auto warnings = std::make_shared<WarnLog>();
  log::set_sink(warnings);
  {
    auto db = open_library(dir.path());
    ASSERT_TRUE(db) << error_text(db.error());
    EXPECT_EQ(*migrate_schema(**db), 0);
    auto locked = (*db)->lock();
    EXPECT_EQ(*schema_version(locked.conn()), 7);
    EXPECT_EQ(schema_text(locked.conn()), before);
    EXPECT_EQ(count(locked.conn(), "songs"), 2);
  }
  // The sink is global, so it is reset before the checks; otherwise later tests would go on
  // writing to this one.
  log::set_sink(nullptr);
  // Read after the library has been closed. The comparison of bytes also covers what the schema
  // text cannot show, such as the file header.
  EXPECT_EQ(*read_file(file), *bytes_before) << "byte for byte as it was";
  ASSERT_EQ(warnings->lines.size(), 1u);
  EXPECT_NE(warnings->lines[0].find("comes from a newer version (schema 7"), std::string::npos) << warnings->lines[0];
}

// A failed migration, whatever the cause, leaves version, tables and rows exactly as they were.
TEST(Migrations, RefusedOrFailedMigrationLeavesTheFileAsItWas) {
  // The rows fail at different points: before any step for the negative version, in the first step
  // at version 0, where the fixture already has a songs table, and after a successful step at
  // version 1.
  struct Case {
    const char* name;
    int64_t version;
    const char* extra_sql;
    const char* message;
  } cases[] = {
      {"negative version", -1, "", "unknown library schema version -1"},
      // Step 1 adds the cover column and succeeds; step 3 then fails, and the column must go too.
      {"conflicting table", 1, "CREATE TABLE bundled (other INTEGER);", "table bundled already exists"},
      {"conflicting table at zero", 0, "", "table songs already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir / kLibraryFileName;
    write_fixture(file, c.version, c.extra_sql);
    std::string before;
    {
      auto raw = raw_open(file);
      before = schema_text(raw);
    }
    auto db = open_library(dir.path());
    ASSERT_TRUE(db) << error_text(db.error());
    auto r = migrate_schema(**db);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.message);
    auto locked = (*db)->lock();
    // A transaction left open would block later ones on this connection and could hide changes
    // that were never rolled back.
    EXPECT_FALSE(locked->in_transaction());
    // SQLite keeps user_version in the database file, so it is rolled back with the tables.
    EXPECT_EQ(*schema_version(locked.conn()), c.version);
    EXPECT_EQ(schema_text(locked.conn()), before);
    EXPECT_EQ(count(locked.conn(), "songs"), 2);
    EXPECT_EQ(count(locked.conn(), "song_notes"), 1);
  }
}

TEST(OpenLibrary, UsesWriteAheadLogForeignKeysAndBusyTimeout) {
  TempDir dir;
  auto db = open_library(dir.path());
  ASSERT_TRUE(db);
  // Foreign keys and the busy timeout belong to a connection and not to the file, so they have to
  // be read through the library's own. Without foreign keys, deleting a song would not remove its
  // notes.
  auto locked = (*db)->lock();
  auto mode = locked->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(*mode->row().text("journal_mode"), "wal");
  auto fk = locked->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(*fk->step());
  EXPECT_EQ(*fk->row().i64("foreign_keys"), 1);
  auto busy = locked->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(*busy->step());
  EXPECT_EQ(*busy->row().i64("timeout"), 5000);
}

TEST(OpenLibrary, FileThatIsNotADatabaseFailsAndIsLeftUntouched) {
  TempDir dir;
  auto file = dir / kLibraryFileName;
  std::string junk(8192, '\0');
  // A fixed pattern that starts with the bytes 7, 138 and 18, so it cannot be taken for SQLite's
  // header, which begins with readable text.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
  ASSERT_TRUE(write_file_atomic(file, junk));
  auto db = open_library(dir.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(error_text(db.error()), fmt::format("open {}: file is not a database", file.string()));
  EXPECT_EQ(*read_file(file), junk);
  // SQLite puts its write-ahead log beside the database, so a leftover here would mean that the
  // failed open had written something.
  EXPECT_FALSE(fs::exists(dir / "norvane.sqlite-wal"));
}

// Makes a file unwritable even for root (the immutable flag), else by its mode. Returns false when
// neither takes effect on this machine.
bool make_unwritable(const fs::path& file, bool& immutable) {
  // Tells the caller whether the flag was set and has to be cleared again.
  immutable = false;
  int fd = open(file.c_str(), O_RDONLY);
  if (fd >= 0) {
    int flags = 0;
    // The flags are read first and written back with one bit added, so the others stay as they
    // are.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
  }
  // Setting the flag needs a privilege and support by the file system. An ordinary user is stopped
  // by the mode bits, which do not stop root.
  if (!immutable) fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Asks the system for the actual effect instead of relying on the calls above. For root with
  // only the mode changed, this gives false.
  return access(file.c_str(), W_OK) != 0;
}

// An immutable file cannot be deleted even by root, so this has to run before the scratch folder
// is removed.
void clear_immutable(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  close(fd);
}

TEST(OpenLibrary, ReadOnlyFileFailsWithAClearMessage) {
  TempDir dir;
  auto file = dir / kLibraryFileName;
  // Already at the current version, so the failure cannot come from a pending migration.
  write_fixture(file, 5);
  auto before = *read_file(file);
  bool immutable = false;
  if (!make_unwritable(file, immutable)) {
    clear_immutable(file);
    GTEST_SKIP() << "this machine cannot make a file read-only for this user";
  }
  auto db = open_library(dir.path());
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the file
  // would stay immutable.
  if (immutable) clear_immutable(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(error_text(db.error()), fmt::format("open {}: attempt to write a readonly database", file.string()));
  EXPECT_EQ(*read_file(file), before);
}

TEST(OpenLibrary, MissingDataDirectoryIsSQLitesError) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, and open_library does not create it
  // either.
  auto db = open_library(dir / "absent");
  ASSERT_FALSE(db);
  EXPECT_NE(error_text(db.error()).find("unable to open database file"), std::string::npos) << error_text(db.error());
}

}  // namespace
}  // namespace nv::db
