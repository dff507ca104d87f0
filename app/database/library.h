// The library database file norvane.sqlite: opening the shared connection and bringing its schema
// to the current version through numbered migration steps.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/database/sqlite.h"
#include "core/error.h"

namespace nv::db {

inline constexpr int64_t kSchemaVersion = 5;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr const char* kLibraryFileName = "norvane.sqlite";

// Opens (creating when missing) norvane.sqlite in the data directory: write-ahead log, foreign keys,
// a 5000 ms busy timeout, and no SQLite-side mutex because the returned Database serialises all use.
// A file that can only be opened read-only, or that is not a database, is an error; it is not touched.
Result<SharedDb> open_library(const std::filesystem::path& data_dir);

// Runs the missing migration steps and sets the schema version in one transaction; answers the number
// of steps that ran (0 for a database at the current version or a later one). A failure rolls back and
// leaves the file as it was. A negative version is no version this program wrote and is refused.
Result<int> migrate_schema(Connection& conn);
Result<int> migrate_schema(Database& db);

// "PRAGMA user_version".
Result<int64_t> schema_version(Connection& conn);

}  // namespace nv::db
