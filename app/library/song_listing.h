// The song list as the interface and the tools show it: rows kept by a title filter compared in lower
// case by the Unicode rules, each with its running import's progress.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/import/running_imports.h"
#include "app/songs.h"

namespace nv {

// Lower case by the Unicode rules (full case mapping, final sigma). Invalid UTF-8 is lowered as the
// replacement character.
std::string lower_unicode(std::string_view text);

// The filter as it is matched: Unicode white space trimmed at both ends, then lowered.
std::string prepare_title_filter(std::string_view filter);

// Keeps, in their order, the rows whose lowered title contains `lowered_filter` (every row when it is
// empty), each with a copy of its progress entry.
std::vector<SongView> song_listing(const std::vector<Song>& rows, std::string_view lowered_filter,
                                   const RunningImports& imports);

}  // namespace nv
