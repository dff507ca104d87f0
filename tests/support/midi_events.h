// MIDI files built in code: events at absolute ticks, tracks written with deltas between them, and
// a metrical file around the tracks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/midi/smf.h"

namespace nv::testing {

// An event at an absolute tick; tracks are sorted stably by tick and written with deltas between them.
struct At {
  uint64_t tick;
  midi::Event e;
};

inline std::vector<midi::Event> track(std::vector<At> events, const char* name = nullptr) {
  std::vector<midi::Event> out;
  if (name) out.push_back(midi::Event::meta(0, midi::kMetaTrackName, std::vector<uint8_t>(name, name + strlen(name))));
  std::stable_sort(events.begin(), events.end(), [](const At& a, const At& b) { return a.tick < b.tick; });
  uint64_t last = 0;
  for (auto& a : events) {
    a.e.delta = static_cast<uint32_t>(a.tick - last);
    last = a.tick;
    out.push_back(a.e);
  }
  return out;
}

inline At on(uint64_t tick, uint8_t key, uint8_t vel = 80, uint8_t ch = 0) {
  return {tick, midi::Event::channel_message(0, midi::kNoteOn, ch, key, vel)};
}
inline At off(uint64_t tick, uint8_t key, uint8_t ch = 0) { return {tick, midi::Event::channel_message(0, midi::kNoteOff, ch, key, 0)}; }
inline At cc(uint64_t tick, uint8_t controller, uint8_t value) {
  return {tick, midi::Event::channel_message(0, midi::kControlChange, 0, controller, value)};
}
inline At tempo(uint64_t tick, uint32_t us) {
  return {tick, midi::Event::meta(0, midi::kMetaTempo, {uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)})};
}

inline midi::Smf metrical(std::vector<std::vector<midi::Event>> tracks, uint16_t format = 1, uint16_t tpb = 480) {
  midi::Smf s;
  s.format = format;
  s.timing.ticks_per_beat = tpb;
  s.tracks = std::move(tracks);
  return s;
}

}  // namespace nv::testing
