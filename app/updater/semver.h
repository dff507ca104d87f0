// Semantic versions ("1.4.0", "2.0.0-rc.1+build.7") and their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::updater {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
  std::string build;             // build metadata; never takes part in a comparison
};

// Strict parse of MAJOR.MINOR.PATCH with an optional "-pre" and "+build": no leading zeros in numbers,
// identifiers of [0-9A-Za-z-] only, nothing around it.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, a pre-release ranks below its release, identifiers compare numerically when
// both are numbers, numbers rank below words, a longer list wins a tie. Build metadata is ignored.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// True when both texts are versions and `candidate` ranks above `running`.
bool is_newer_version(std::string_view candidate, std::string_view running);

}  // namespace nv::updater
