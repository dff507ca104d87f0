// Fuzzes the demo library's readers: manifest.json and a piece's notes file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/library/demo_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nv::parse_manifest(text);
  (void)nv::parse_piece_notes(text);
  return 0;
}
