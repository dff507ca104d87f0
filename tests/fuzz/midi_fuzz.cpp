// Fuzzes the MIDI file reader and the import over it: never a crash, and what the reader accepts
// survives writing and reading again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/score/midi_import.h"
#include "core/midi/smf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto smf = nv::midi::parse_smf(bytes);
  if (!smf) return 0;
  auto again = nv::midi::parse_smf(nv::midi::write_smf(*smf));
  // The writer ends every track with an end-of-track event; apart from that nothing may change.
  nv::midi::Smf expected = *smf;
  for (auto& t : expected.tracks)
    if (t.empty() || !t.back().is_meta(nv::midi::kMetaEndOfTrack))
      t.push_back(nv::midi::Event::meta(0, nv::midi::kMetaEndOfTrack, {}));
  if (!again || !(*again == expected)) std::abort();
  auto imported = nv::midi_import_from_smf(*smf);
  if (imported) {
    for (const auto& n : imported->notes)
      if (n.note < nv::kLowestPitch || n.note > nv::kHighestPitch || n.velocity > 127 || n.duration < 1) std::abort();
  }
  return 0;
}
