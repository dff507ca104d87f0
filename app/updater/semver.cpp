// Semantic version parsing and precedence.
#include "app/updater/semver.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace nv::updater {
namespace {

// Parses version texts and ranks them for the updater. parse_semver cuts the build part off, then
// the pre-release part, and reads three numbers from what is left. compare_semver ranks two parsed
// versions field by field and relies on that parse having refused malformed numeric identifiers.
// is_newer_version joins both and answers false when either text does not parse.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

std::optional<uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: at 1844674407370955161 a next digit of 5 still
    // fits, a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Keeps empty parts, so "1..2" yields an empty middle part that the callers' checks refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part goes first because it may hold a dash: in "1.0.0+a-b" nothing is a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Refuses "01" and numbers beyond 64 bits, so in compare_semver a failed numeric() means a
      // word.
      if (!identifier_chars(id) || (all_digits(id) && !numeric(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The operands are swapped on purpose: 1.0.0 against 1.0.0-rc.1 compares 2 with 0, giving
  // greater.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // release above pre-release
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    auto na = numeric(a.pre[i]), nb = numeric(b.pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = *na <=> *nb;
    } else if (na || nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a.pre[i].compare(b.pre[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so rc.1 ranks above rc.
  return a.pre.size() <=> b.pre.size();
}

bool is_newer_version(std::string_view candidate, std::string_view running) {
  auto c = parse_semver(candidate), r = parse_semver(running);
  return c && r && compare_semver(*c, *r) > 0;
}

}  // namespace nv::updater
