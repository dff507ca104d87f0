// The embedded interface table: lookup, the fallbacks to the page, content types and the policy sent
// with HTML; and the compiled-in table built from the interface.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/embedded_ui.h"

namespace nv::config {
namespace {

// Packs a handful of small texts with Brotli into a table shaped like the embedded one, then asks
// it for paths and checks which entry answers, with what type and policy. Table owns the packed
// bytes, and its assets() hands the entries and script hashes to the class under test. Later tests
// damage one entry, walk the compiled-in table, and check which commands a window may call.
std::vector<unsigned char> compress(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Holds the capacity on entry to the encoder and the number of bytes written afterwards.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

struct Table {
  std::vector<std::pair<std::string, std::string>> plain = {
      {"/about.html", "<p>about</p>"},
      {"/assets/index-abc.js", "console.log(1)"},
      {"/assets/index-abc.css", "body{}"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/index.html", "<!doctype html><div id=root></div>"},
  };
  std::vector<std::vector<unsigned char>> packed;
  std::vector<EmbeddedFile> files;
  std::vector<std::string_view> hashes = {"'sha256-abc='"};
  Table() {
    for (auto& [key, text] : plain) packed.push_back(compress(text));
    // Each entry points into the buffers of packed, so those must stay alive while the entries are
    // used; a copied Table would still point into the original's buffers.
    for (size_t i = 0; i < plain.size(); ++i) files.push_back({plain[i].first, packed[i].data(), packed[i].size(), plain[i].second.size()});
  }
  EmbeddedUiAssets assets() const { return EmbeddedUiAssets(files, hashes); }
};

TEST(EmbeddedUi, ServesFilesWithFallbacksToThePage) {
  Table t;
  auto assets = t.assets();
  struct Case {
    std::string path, key, type;
  } cases[] = {
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/nowhere/at/all", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},                 // keys compare byte for byte
      {"/assets/INDEX-ABC.js", "/index.html", "text/html"},
  };
  // The wrongly cased script path shows that matching is exact: it gets the page, not the script.
  // A policy must come with HTML and with no other type.
  for (const Case& c : cases) {
    auto served = assets.serve(c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_EQ(served->security_policy.has_value(), c.type == "text/html") << c.path;
  }
  EXPECT_EQ(*assets.lookup("/assets/index-abc.js"), "console.log(1)");
  // Unlike serve, lookup does not fall back to the page for an unknown key.
  EXPECT_FALSE(assets.lookup("/assets/"));
}

TEST(EmbeddedUi, PolicyAddsTheScriptHashesAfterSelf) {
  Table t;
  std::string policy = t.assets().security_policy("/index.html");
  std::string expected(kContentSecurityPolicy);
  // 17 is the length of "script-src 'self'", so the hash lands right behind it and the rest of the
  // policy must stay unchanged.
  expected.replace(expected.find("script-src 'self'"), 17, "script-src 'self' 'sha256-abc='");
  EXPECT_EQ(policy, expected);
}

TEST(EmbeddedUi, CorruptEntryIsNotServed) {
  Table t;
  // Entry 1 is the script. Shrinking a vector keeps its buffer, so the entry's pointer stays
  // valid, but its size must be lowered too or it would reach past the shortened data.
  t.packed[1].resize(t.packed[1].size() / 2);
  t.files[1].size = t.packed[1].size();
  EXPECT_FALSE(t.assets().lookup("/assets/index-abc.js"));
}

// The table built from the interface holds the page, one module script with its hash, and a style sheet.
TEST(EmbeddedUi, CompiledTableHoldsTheBuiltInterface) {
  auto assets = embedded_ui_assets();
  auto page = assets.lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(page->find("<script>"), std::string::npos) << "the page must have no inline script";
  size_t scripts = 0, sheets = 0;
  for (const EmbeddedFile& f : assets.files()) {
    scripts += f.key.ends_with(".js");
    sheets += f.key.ends_with(".css");
    EXPECT_TRUE(assets.lookup(f.key)) << f.key;
  }
  // The interface's code may come in several chunks loaded on demand; every one has its hash.
  EXPECT_GE(scripts, 1u);
  EXPECT_EQ(sheets, 1u);
  auto hashes = assets.script_hash_sources("/index.html");
  ASSERT_EQ(hashes.size(), scripts);
  // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one "=", so each
  // source ends in "='".
  for (const std::string& h : hashes) EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
}

// Grants go by single command, not by plugin: dialog open passes while dialog message does not.
// The window label and the letter case must match as well. The policy's length is pinned, so an
// edit that changes it must update the number here.
TEST(AppConfig, CapabilityGrantsOnlyItsCommandsToTheMainWindow) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 234u);
  EXPECT_EQ(kVersion, "0.1.5");
  struct Case {
    std::string_view label, key;
    bool allowed;
  } cases[] = {
      {"main", "plugin:dialog|open", true},        {"main", "plugin:dialog|save", true},
      {"main", "plugin:app|version", true},        {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:event|listen", true},       {"main", "plugin:dialog|message", false},
      {"main", "plugin:dialog|ask", false},        {"main", "plugin:opener|open_url", false},
      {"main", "plugin:updater|check", false},     {"main", "plugin:window|close", false},
      {"other", "plugin:dialog|open", false},      {"main", "plugin:DIALOG|open", false},
  };
  for (const Case& c : cases) EXPECT_EQ(capability_allows(c.label, c.key), c.allowed) << c.label << " " << c.key;
}

}  // namespace
}  // namespace nv::config
