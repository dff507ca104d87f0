// Links given by the user, parsed by the WHATWG URL rules (absolute links only; special schemes with
// their hosts, international host names through IDNA, IPv4 and IPv6 addresses).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nv {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;  // percent-encoded
  std::optional<std::string> host;  // ASCII; IPv6 addresses in brackets; none for a link without a host
  std::optional<uint16_t> port;     // absent when not given or the scheme's default
  std::string path;                 // serialised; "/" at least for a special scheme
  std::string query;                // without "?"
  std::string fragment;             // without "#"
  bool has_query = false;           // "?" present, even with an empty query
  bool has_fragment = false;
  std::string href;                 // the serialised form
};

// Parses an absolute link. Fails on text that is not a link (no scheme, a special scheme without a
// host, a bad host or port).
Result<Url> parse_url(std::string_view text);

}  // namespace nv
