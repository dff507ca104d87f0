// Links given by the user: parsing into their parts (scheme, host, port, path...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nv {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::optional<std::string> host;  // lower case for the special schemes
  std::optional<uint16_t> port;     // absent when not given or the scheme's default
  std::string path;                 // "/" for a special scheme without a path
  std::string query;                // without "?"
  std::string fragment;             // without "#"
  std::string href;                 // the serialised form
};

// Parses an absolute link. Fails on text that is not a link (no scheme, a special scheme without a
// host, a bad port).
Result<Url> parse_url(std::string_view text);

}  // namespace nv
