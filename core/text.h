// Unicode text helpers shared by the library listing and the local API: lower-casing by the Unicode
// rules and trimming characters with the White_Space property.
#pragma once

#include <string>
#include <string_view>

namespace nv {

// The text converted to lower case by the Unicode rules (no locale tailoring); invalid UTF-8 bytes
// become U+FFFD.
std::string unicode_lower(std::string_view utf8);

// The text without the characters of the White_Space property at either end. Invalid UTF-8 is kept.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace nv
