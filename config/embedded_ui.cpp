// Lookup and serving of the embedded interface files. Files are inflated on every request; nothing
// is cached.
#include "config/embedded_ui.h"

#include <brotli/decode.h>

#include "config/app_config.h"
#include "core/log.h"

namespace nv::config {
namespace {

// Turns a request path into a decompressed file with its content type and, for HTML, a security
// policy. serve() tries several keys through lookup(), then derives the type and policy from the
// key that answered, not from the requested path.
constexpr std::string_view kIndex = "/index.html";
constexpr std::string_view kScriptSrc = "script-src 'self'";

}  // namespace

std::optional<std::string> EmbeddedUiAssets::lookup(std::string_view key) const {
  for (const EmbeddedFile& f : files_) {
    if (f.key != key) continue;
    std::string out(f.plain_size, '\0');
    // Passed in as the buffer's capacity and overwritten with the bytes produced, so a stream
    // shorter than plain_size is caught by the comparison below; a longer one fails to decompress.
    size_t written = out.size();
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    if (BrotliDecoderDecompress(f.size, f.data, &written, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
        written != f.plain_size)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> EmbeddedUiAssets::script_hash_sources(std::string_view /*html_key*/) const {
  // Every page gets the hashes of the scripts; no page has sources of its own.
  return {script_hashes_.begin(), script_hashes_.end()};
}

std::string EmbeddedUiAssets::security_policy(std::string_view html_key) const {
  std::string policy(kContentSecurityPolicy);
  std::string extra;
  // Each source brings its own leading space, so the result reads "script-src 'self' <hash>;
  // style-src ..." and stays unchanged when there are no hashes.
  for (const std::string& h : script_hash_sources(html_key)) extra += " " + h;
  if (auto at = policy.find(kScriptSrc); at != std::string::npos) policy.insert(at + kScriptSrc.size(), extra);
  return policy;
}

std::optional<ServedFile> EmbeddedUiAssets::serve(std::string_view path) const {
  std::string p(path.empty() ? "/" : path);
  // "/docs/" gives "/docs/", "/docs/.html" and "/docs/index.html"; dropping the trailing slash
  // avoids a double one. An empty path becomes "/" and reaches "/index.html" as the third
  // candidate.
  std::string candidates[] = {p, p + ".html", (p.ends_with('/') ? p.substr(0, p.size() - 1) : p) + "/index.html"};
  std::optional<std::string> bytes;
  std::string key;
  for (const std::string& c : candidates) {
    // An entry that fails to decompress counts as a miss, so the next candidate is tried.
    if ((bytes = lookup(c))) {
      key = c;
      break;
    }
  }
  if (!bytes) {
    log::debug("norvane_shell::assets", "Asset `{}` not found; fallback to index.html", p);
    bytes = lookup(kIndex);
    if (!bytes) return std::nullopt;
    // Without this, a missing "/x.png" would not be typed as text/html and would lack the policy.
    key = kIndex;
  }
  ServedFile out{key, std::move(*bytes), std::string(content_type_for(key)), std::nullopt};
  if (out.content_type == "text/html") out.security_policy = security_policy(key);
  return out;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},     {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".json", "application/json"}, {".ico", "image/x-icon"}, {".wasm", "application/wasm"},
  };
  for (const Type& t : kTypes)
    if (key.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace nv::config
