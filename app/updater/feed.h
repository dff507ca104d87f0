// The update feed: a JSON document naming the latest release and, per platform, its package and
// signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nv::updater {

// The feed's entry for this platform.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Release {
  std::string version;                  // a semantic version
  std::optional<std::string> notes;     // release notes
  std::optional<std::string> pub_date;  // RFC 3339
  std::string url;                      // the package
  std::string signature;                // base64 text of the package's minisign signature file
};

// Reads {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url", "signature"}}}.
// Fails when the text is not such a document, the version is not a semantic version, the date does
// not parse, or this platform has no entry.
Result<Release> parse_feed(std::string_view text);

}  // namespace nv::updater
