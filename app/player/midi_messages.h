// Reading the bytes a MIDI keyboard sends into key presses and releases. Sources deliver packets of
// whole messages as a rule, but a packet may repeat the last status byte implicitly (running status),
// carry real-time bytes between the data bytes of a message, or end in the middle of one.
#pragma once

#include <cstdint>
#include <span>

namespace nv::app {

// What a source's earlier packets leave for the next one.
struct MidiReaderState {
  uint8_t running_status = 0;  // the last channel status byte, 0 when none applies
  bool in_sysex = false;       // inside a system-exclusive message, until its end or a new status
};

struct KeyChange {
  uint8_t key = 0;    // 0 to 127
  bool down = false;  // note on with a velocity above 0
  bool operator==(const KeyChange&) const = default;
};

// Feeds one packet through `state` and calls on_key(KeyChange) for every note on and note off it
// completes, on any channel; everything else (controllers, pedals, system messages) is skipped. Data
// bytes of a message that the packet leaves unfinished are dropped: a truncated message never becomes
// a key change. Allocates nothing.
template <class OnKey>
void read_midi_packet(MidiReaderState& state, std::span<const uint8_t> packet, OnKey&& on_key);

// ---- implementation ----

namespace midi_detail {

inline constexpr uint8_t kSysexStart = 0xF0;
inline constexpr uint8_t kSysexEnd = 0xF7;
inline constexpr uint8_t kFirstRealTime = 0xF8;

// Data bytes that follow a status byte; system common messages included.
constexpr int data_length(uint8_t status) {
  switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
      return 1;
    case 0xF0:
      return status == 0xF1 || status == 0xF3 ? 1 : status == 0xF2 ? 2 : 0;
    default:
      return 2;
  }
}

}  // namespace midi_detail

template <class OnKey>
void read_midi_packet(MidiReaderState& state, std::span<const uint8_t> packet, OnKey&& on_key) {
  using namespace midi_detail;
  // The status the next data bytes belong to: the running status, or a system common message's.
  uint8_t status = state.running_status;
  uint8_t data[2] = {0, 0};
  int have = 0;
  for (uint8_t byte : packet) {
    if (byte >= kFirstRealTime) continue;  // clock, start, stop, sensing, reset: no effect on the rest
    if (byte >= 0x80) {
      have = 0;
      state.in_sysex = byte == kSysexStart;
      // System common and system-exclusive bytes end the running status; a channel status starts one.
      state.running_status = byte < 0xF0 ? byte : 0;
      status = byte == kSysexStart || byte == kSysexEnd ? 0 : byte;
      continue;
    }
    if (state.in_sysex || status == 0) continue;  // sysex payload, or a data byte with no status
    data[have++] = byte;
    if (have < data_length(status)) continue;
    have = 0;
    const uint8_t kind = status & 0xF0;
    if (kind == 0x90 && data[1] != 0) {
      on_key(KeyChange{data[0], true});
    } else if (kind == 0x80 || kind == 0x90) {
      on_key(KeyChange{data[0], false});
    }
    if (status >= 0xF0) status = 0;  // a system common message takes no further data bytes
  }
}

}  // namespace nv::app
