// The tools' listing of the library kept as compact JSON text: each song's object is written once and
// served until the library changes. The listing is a function of the song rows and the running
// imports' progress, so it is stamped with the database connection's change count and the progress
// map's version, and the first request that finds either moved writes it anew. Nothing has to
// announce a change for the listing to follow it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/sqlite.h"
#include "app/import/running_imports.h"
#include "core/error.h"

namespace nv {

class SongListingCache {
 public:
  // Appends the listing's text: the array of song_json objects of song_listing over the rows and the
  // running imports, as dump_json writes it. `filter` is trimmed and lower-cased already. Safe to call
  // from any number of threads.
  Status append_listing(std::string& out, db::Database& db, const RunningImports& imports, std::string_view filter);

 private:
  struct Stamp {
    int64_t db_changes = 0;
    uint64_t imports_version = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::vector<std::string> lowered_titles;  // one per song, for the filter
    std::vector<std::string> songs;           // each song's object
    std::string all;                          // the whole unfiltered array
  };
  // The listing as it is now; kept when no transaction was open on the connection.
  Result<std::shared_ptr<const Entry>> build(db::Database& db, const RunningImports& imports);

  std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
};

}  // namespace nv
