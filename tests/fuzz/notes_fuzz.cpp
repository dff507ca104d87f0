// Notes documents on arbitrary text: never crashes, and the reader that fills the notes from the
// parser's events gives what a read over the built document gives, notes or error text alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/notes.h"
#include "tests/support/notes_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto streamed = nv::parse_song_notes(text);
  auto built = nv::testing::read_song_notes_built(text);
  if (bool(streamed) != bool(built)) std::abort();
  if (built ? *streamed != *built : nv::error_text(streamed.error()) != nv::error_text(built.error())) std::abort();
  return 0;
}
