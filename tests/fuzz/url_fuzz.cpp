// Link parsing on arbitrary text: never crashes, and a parsed link's serialised form parses again to
// itself (the serialisation is a fixed point, as the URL rules require).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = nv::parse_url(text);
  if (!url) return 0;
  auto again = nv::parse_url(url->href);
  if (!again || again->href != url->href) std::abort();
  return 0;
}
