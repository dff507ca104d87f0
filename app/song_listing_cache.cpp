// The kept listing text and its stamp.
#include "app/song_listing_cache.h"

#include <optional>

#include "app/database/song_store.h"
#include "app/songs.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace nv {

// Renders each song's JSON once and keeps it both alone and joined into one array, so
// append_listing can answer with or without a filter by copying text. The caller gets the new
// entry even when it is not kept.
Result<std::shared_ptr<const SongListingCache::Entry>> SongListingCache::build(db::Database& db,
                                                                               const RunningImports& imports) {
  auto entry = std::make_shared<Entry>();
  std::vector<Song> rows;
  bool in_transaction = false;
  {
    // The rows and the count they belong to, read under one hold of the lock.
    auto locked = db.lock();
    // Read under the same hold as the rows, because the decision to keep the entry comes after the
    // lock is released.
    in_transaction = locked->in_transaction();
    entry->stamp.db_changes = locked->total_changes();
    auto listed = db::list_song_rows(locked.conn());
    if (!listed) return tl::unexpected(listed.error());
    rows = std::move(*listed);
  }
  // Version and progress come from one call, so the stamp names the progress that is rendered
  // below.
  auto [version, progress] = imports.versioned_snapshot();
  entry->stamp.imports_version = version;
  entry->lowered_titles.reserve(rows.size());
  entry->songs.reserve(rows.size());
  entry->all = "[";
  for (SongView& view : song_listing(rows, "", progress)) {
    entry->lowered_titles.push_back(unicode_lower(view.song.title));
    std::string& text = entry->songs.emplace_back();
    append_json(text, song_json(view));
    if (entry->all.size() > 1) entry->all += ',';
    entry->all += text;
  }
  entry->all += ']';
  // Inside a transaction that is still open the rows may yet roll back, which the count would not show.
  if (!in_transaction) {
    std::lock_guard lock(mutex_);
    entry_ = entry;
  }
  return entry;
}

Status SongListingCache::append_listing(std::string& out, db::Database& db, const RunningImports& imports,
                                        std::string_view filter) {
  Stamp now;
  {
    auto locked = db.lock();
    // No kept entry carries -1, so a call during an open transaction rebuilds.
    now.db_changes = locked->in_transaction() ? -1 : locked->total_changes();
  }
  now.imports_version = imports.version();
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mutex_);
    // Copying the pointer keeps this entry alive if another call replaces entry_ meanwhile.
    entry = entry_;
  }
  if (!entry || entry->stamp != now) {
    auto built = build(db, imports);
    if (!built) return tl::unexpected(built.error());
    entry = std::move(*built);
  }
  if (filter.empty()) {
    out += entry->all;
    return {};
  }
  out += '[';
  bool first = true;
  for (size_t i = 0; i < entry->songs.size(); ++i) {
    // The filter is compared as given with lowered titles, so it must already be lower case:
    // "Moon" finds nothing, "moon" finds "Moonlight".
    if (entry->lowered_titles[i].find(filter) == std::string::npos) continue;
    if (!first) out += ',';
    first = false;
    out += entry->songs[i];
  }
  out += ']';
  return {};
}

}  // namespace nv
