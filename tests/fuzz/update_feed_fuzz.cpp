// The updater's readers of outside input: the feed document, minisign keys and signature files, the
// trusted comment's version and semantic versions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/updater/feed.h"
#include "app/updater/minisign.h"
#include "app/updater/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nv::updater::parse_feed(text);
  if (auto v = nv::updater::parse_semver(text)) (void)nv::updater::compare_semver(*v, *v);
  (void)nv::updater::trusted_comment_version(text);
  (void)nv::updater::parse_minisign_public_key(text);
  // A fixed key; the input as a signature file over itself.
  static const auto key = nv::updater::parse_minisign_public_key("RWSWtCTG+ZwDNPfI+mCO2cXcgGqBEIe227C7N+JIPIZ7qriQMHikKiJj");
  if (key) (void)nv::updater::verify_minisign(text, text, *key);
  return 0;
}
