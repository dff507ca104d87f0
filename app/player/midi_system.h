// The system's MIDI layer as the hub's thread sees it: list the sources, open one input per source.
// The real one is the ALSA sequencer (through RtMidi) or a JACK server; tests put a fake in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace nv::app {

// The client and input port names every connection is opened with.
inline constexpr const char* kMidiClientName = "norvane";
inline constexpr const char* kMidiPortName = "norvane-in";

// One message (a packet of bytes) from a connected source; runs on the system's MIDI thread.
using MidiMessageCallback = std::function<void(std::span<const uint8_t>)>;

// An open input: its own client and port, connected to one source. Destroying it disconnects, and
// no callback runs once the destructor has returned.
class MidiInput {
 public:
  virtual ~MidiInput() = default;
};

class MidiSystem {
 public:
  virtual ~MidiSystem() = default;
  // The display names of the system's sources, listed through a client made for this call. An error
  // when no client can be made (no MIDI system is running).
  virtual Result<std::vector<std::string>> list_sources() = 0;
  // A new client with the port kMidiPortName connected to the source of that name. The error is
  // "error creating MIDI input port" or "error connecting MIDI input port", with the system's cause.
  virtual Result<std::unique_ptr<MidiInput>> open(const std::string& source, MidiMessageCallback on_message) = 0;
  // Which system this is, for the log ("the ALSA sequencer", "JACK").
  virtual std::string describe() const = 0;
};

enum class MidiBackend {
  Auto,  // the ALSA sequencer when /dev/snd/seq exists, else a JACK server; chosen at every pass
  Alsa,
  Jack,
};

std::unique_ptr<MidiSystem> make_system_midi(MidiBackend backend = MidiBackend::Auto);

}  // namespace nv::app
