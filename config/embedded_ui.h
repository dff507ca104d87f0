// The interface's files compiled into the program (Brotli-compressed, keyed by URL path) and how the
// shell serves them: fallbacks, content types and the security policy of HTML responses.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv::config {

struct EmbeddedFile {
  std::string_view key;          // URL path, beginning with "/"
  const unsigned char* data;     // one complete Brotli stream
  size_t size;                   // compressed bytes
  size_t plain_size;             // bytes after decompression
};

// One file as the shell answers a request for the application origin.
struct ServedFile {
  std::string key;                         // the table key that answered
  std::string bytes;                       // decompressed
  std::string content_type;
  std::optional<std::string> security_policy;  // HTML responses only
};

class EmbeddedUiAssets {
 public:
  EmbeddedUiAssets(std::span<const EmbeddedFile> files, std::span<const std::string_view> script_hashes)
      : files_(files), script_hashes_(script_hashes) {}

  // The decompressed file whose key equals `key` byte for byte; nothing when absent or corrupt.
  std::optional<std::string> lookup(std::string_view key) const;
  // The script hash sources added to script-src of every HTML page.
  std::vector<std::string> script_hash_sources(std::string_view html_key) const;
  // The configured policy with the hash sources added to script-src after 'self'.
  std::string security_policy(std::string_view html_key) const;
  // Answers a request path: the key itself, then path + ".html", path + "/index.html", and last
  // "/index.html" (logged). Nothing only when the table has no page at all.
  std::optional<ServedFile> serve(std::string_view path) const;

  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
  std::span<const std::string_view> script_hashes_;
};

// "text/html", "text/javascript", "text/css", font and image types by extension; else octet-stream.
std::string_view content_type_for(std::string_view key);

// The table built from the interface when the program was built.
EmbeddedUiAssets embedded_ui_assets();

}  // namespace nv::config
