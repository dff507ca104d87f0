// Text helpers shared by every subsystem: UTF-8 decoding, lossy repair, trimming, and lower-casing by
// the Unicode rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nv {

// One step of UTF-8 decoding at s[i]: the scalar value and its length in bytes when the sequence there
// is valid; otherwise `valid` is false and `len` spans the invalid sequence's longest prefix that could
// have begun a valid one (at least 1 byte). Overlong forms, surrogates and values above U+10FFFF are
// invalid.
struct Utf8Step {
  char32_t cp = 0;
  size_t len = 1;
  bool valid = false;
};
Utf8Step utf8_step(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `n` Unicode scalar values of UTF-8 text.
std::string first_chars(std::string_view s, size_t n);

// The text without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view s);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// The text converted to lower case by the Unicode rules (no locale tailoring); invalid UTF-8 bytes
// become U+FFFD.
std::string unicode_lower(std::string_view utf8);

// The text without the characters of the White_Space property at either end. Invalid UTF-8 is kept.
std::string_view trim_unicode_whitespace(std::string_view utf8);

}  // namespace nv
