// UTF-8 decoding, lossy repair and trimming; Unicode lower-casing and trimming over ICU.
#include "core/text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace nv {

// Decodes UTF-8 one sequence at a time, and builds validation, repair and counting on that one
// step. Each caller advances by the returned length, which is at least 1 even for bad bytes, so
// the loops end on any input. The index must lie inside the text, as the first byte is read
// unchecked. The two trims return views into the caller's buffer, and case mapping by the Unicode
// rules goes through ICU's UTF-16 string.
Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  size_t len = 0;
  uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    return {};
  }
  // The mask keeps the lead byte's payload: for C3 A9, C3 & 1F is 3, and (3 << 6) | 29 gives E9,
  // which is U+00E9.
  uint32_t cp = c & (0xFF >> (len + 1));
  size_t valid = 1;
  while (valid < len && i + valid < s.size() && (static_cast<unsigned char>(s[i + valid]) & 0xC0) == 0x80) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + valid]) & 0x3F);
    ++valid;
    // Overlong forms, surrogates and values above U+10FFFF end the sequence early.
    if (valid == 2 && ((len == 3 && c == 0xE0 && cp < 0x20) || (len == 3 && c == 0xED && cp >= 0x20) ||
                       (len == 4 && c == 0xF0 && cp < 0x10) || (len == 4 && c == 0xF4 && cp >= 0x10))) {
      return {0, 1, false};
    }
  }
  if (valid == len && cp >= min) return {static_cast<char32_t>(cp), len, true};
  // A cut-off sequence spans only the bytes that matched: E2 82 followed by 'A' gives length 2, so
  // the 'A' is decoded next.
  return {0, valid, false};
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (step.valid) out.append(s.substr(i, step.len));
    else out += "\xEF\xBF\xBD";
    i += step.len;
  }
  return out;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // An invalid sequence counts as one character and is copied unchanged.
  for (size_t count = 0; i < s.size() && count < n; ++count) i += utf8_step(s, i).len;
  return std::string(s.substr(0, i));
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps a Turkish system locale from turning "I" into a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes, which end the trim.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(bytes, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace nv
