// Error texts fit for analytics.
#include "app/telemetry/redact_error.h"

#include <cctype>
#include <vector>

namespace nv {
namespace {

// Unicode white space, as the error redaction splits words.
size_t whitespace_length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // substr stops at the end of the text, so a sequence cut short there compares unequal instead of
  // being read past the end.
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
    return 3;
  }
  if (starts("\xE2\x80") && i + 2 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  // start is npos between words, so runs of white space produce no empty words. The returned views
  // point into s.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t ws = whitespace_length(s, i);
    if (ws) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

}  // namespace

// Works in two passes. The first replaces links and paths word by word, with mode remembering a
// path that runs on over spaces; the second drops pieces of the rejoined text between ": "
// separators. Runs of white space become single spaces. For example, "open '/a b/c': denied"
// becomes "open <path>: denied".
std::string redact_error(std::string_view text) {
  enum class Mode { Normal, Quoted, Unquoted };
  Mode mode = Mode::Normal;
  char quote = 0;
  std::vector<std::string> out;
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  for (std::string_view word : split_words(text)) {
    const bool colon = word.ends_with(':');
    std::string_view core = colon ? word.substr(0, word.size() - 1) : word;
    std::string_view trimmed = core;
    while (!trimmed.empty() && std::string_view("('\"<[").find(trimmed.front()) != std::string_view::npos)
      trimmed.remove_prefix(1);
    auto continue_path = [&] {
      // The rest of a path is swallowed, but its colon moves to the marker already in out, because
      // the second pass cuts the text at ": ".
      if (colon && !out.empty()) out.back() += ':';
    };
    if (mode == Mode::Quoted) {
      continue_path();
      if (colon || core.ends_with(quote)) mode = Mode::Normal;
      continue;
    }
    if (mode == Mode::Unquoted) {
      // An unquoted path has no closing mark, so following words are swallowed while they contain
      // a slash or backslash. The first word without one is classified afresh below: "/a b/c
      // failed" gives "<path> failed".
      if (core.find('/') != std::string_view::npos || core.find('\\') != std::string_view::npos) {
        continue_path();
        if (colon) mode = Mode::Normal;
        continue;
      }
      mode = Mode::Normal;
    }
    const std::string suffix = colon ? ":" : "";
    if (core.find("://") != std::string_view::npos || core.find("?v=") != std::string_view::npos ||
        core.find("&v=") != std::string_view::npos || trimmed.starts_with("www.")) {
      out.push_back("<link>" + suffix);
    } else if ((!trimmed.empty() && trimmed.front() == '/') ||
               (trimmed.size() >= 3 && std::isalpha(static_cast<unsigned char>(trimmed[0])) &&
                static_cast<unsigned char>(trimmed[0]) < 0x80 && trimmed[1] == ':' && trimmed[2] == '\\')) {
      out.push_back("<path>" + suffix);
      if (colon) {
        mode = Mode::Normal;
      } else if (!core.empty() && is_quote(core.front())) {
        // A word that also ends with its opening quote is a whole path, so the next word is read
        // normally.
        if (!trimmed.ends_with(core.front())) {
          mode = Mode::Quoted;
          quote = core.front();
        }
      } else {
        mode = Mode::Unquoted;
      }
    } else {
      out.emplace_back(word);
    }
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i ? " " : "") + out[i];

  // Drop the download tool's "[extractor] media-id" pieces.
  std::vector<std::string_view> kept;
  // The kept pieces are views into joined, which must stay unchanged until result is built.
  std::string_view rest = joined;
  for (;;) {
    size_t sep = rest.find(": ");
    std::string_view piece = rest.substr(0, sep);
    bool drop = false;
    if (piece.starts_with('[')) {
      if (auto close = piece.find("] "); close != std::string_view::npos) {
        std::string_view after = piece.substr(close + 2);
        // Only a bracket followed by exactly one word is dropped: "[x] abc: gone" becomes "gone",
        // while "[x] abc def: gone" stays as it is.
        drop = !after.empty() && after.find(' ') == std::string_view::npos;
      }
    }
    if (!drop) kept.push_back(piece);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  std::string result;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) result += ": ";
    result += kept[i];
  }
  return result;
}

}  // namespace nv
