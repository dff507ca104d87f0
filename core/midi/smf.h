// Standard MIDI Files: a reader (formats 0, 1 and 2, metrical and timecode timing, running status,
// files wrapped in a RIFF "RMID" container) and a writer, over plain structs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace nv::midi {

// The largest delta time a variable-length quantity can hold (four bytes of seven bits).
inline constexpr uint32_t kMaxVlq = 0x0FFFFFFF;

inline constexpr uint8_t kNoteOff = 0x80;
inline constexpr uint8_t kNoteOn = 0x90;
inline constexpr uint8_t kControlChange = 0xB0;
inline constexpr uint8_t kMetaStatus = 0xFF;
inline constexpr uint8_t kMetaTrackName = 0x03;
inline constexpr uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr uint8_t kMetaTempo = 0x51;

struct Timing {
  bool timecode = false;
  uint16_t ticks_per_beat = 480;  // metrical timing; 0 is representable (and rejected by importers)
  uint8_t frames_per_second = 0;  // timecode: 24, 25, 29 (meaning 29.97) or 30
  uint8_t ticks_per_frame = 0;    // timecode
  bool operator==(const Timing&) const = default;
};

// One event of a track. `status` is the full status byte: a channel message (0x80..0xEF, kind in the
// high nibble, channel in the low one), 0xF0 or 0xF7 (system exclusive, bytes in `data`) or 0xFF (a
// meta event of type `meta_type`, bytes in `data`).
struct Event {
  uint32_t delta = 0;  // ticks since the previous event of the track
  uint8_t status = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;  // unused by program change and channel pressure
  uint8_t meta_type = 0;
  std::vector<uint8_t> data;

  uint8_t kind() const { return status & 0xF0; }
  uint8_t channel() const { return status & 0x0F; }
  bool is_meta(uint8_t type) const { return status == kMetaStatus && meta_type == type; }
  bool operator==(const Event&) const = default;

  static Event channel_message(uint32_t delta, uint8_t kind, uint8_t channel, uint8_t d1, uint8_t d2 = 0);
  static Event meta(uint32_t delta, uint8_t type, std::vector<uint8_t> bytes);
};

struct Smf {
  uint16_t format = 1;  // 0 one track, 1 tracks played together, 2 independent sequences
  Timing timing;
  std::vector<std::vector<Event>> tracks;
  bool operator==(const Smf&) const = default;
};

// Parses a file. Truncated input, chunk lengths that point past the end, malformed events and
// unsupported frame rates are errors naming what was wrong; the end-of-track event ends a track
// (anything after it in the chunk is ignored). Chunks of unknown type are skipped.
Result<Smf> parse_smf(std::span<const uint8_t> bytes);

// Writes a file. Every channel event carries its status byte (no running status); delta times above
// kMaxVlq are clamped to it. Tracks get an end-of-track event when they lack one.
std::vector<uint8_t> write_smf(const Smf& smf);

// The tempo in microseconds per quarter note of a tempo meta event, or 0 when it is malformed.
uint32_t tempo_of(const Event& e);

}  // namespace nv::midi
