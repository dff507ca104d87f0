// Filtering the song list.
#include "app/library/song_listing.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace nv {

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale makes the result independent of the user's language; under Turkish rules, for
  // example, "I" would become a dotless i and miss its match.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string prepare_title_filter(std::string_view filter) {
  // Walk code points from each end while they are white space.
  const auto* s = reinterpret_cast<const uint8_t*>(filter.data());
  int32_t length = static_cast<int32_t>(filter.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    // Moves next past one code point and sets c negative for malformed UTF-8, which ends the
    // trimming. begin follows once the character is known to be white space.
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // A filter of nothing but white space was used up by the first loop, so this one doesn't run and
  // the result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return lower_unicode(filter.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

// Titles are lowered here but the filter is not, so it must come from prepare_title_filter: a raw
// "Bach" would not match the lowered "bach".
std::vector<SongView> song_listing(const std::vector<Song>& rows, std::string_view lowered_filter,
                                   const RunningImports& imports) {
  auto progress = imports.snapshot();
  std::vector<SongView> out;
  out.reserve(rows.size());
  for (const Song& song : rows) {
    if (!lowered_filter.empty() && lower_unicode(song.title).find(lowered_filter) == std::string::npos) continue;
    auto it = progress.find(song.id);
    out.emplace_back(song, it == progress.end() ? std::nullopt : std::optional<ImportProgress>(it->second));
  }
  return out;
}

}  // namespace nv
