// A song's notes document: the notes and pedals every part of the program reads and writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nv {

// One note; times in song milliseconds.
struct Note {
  int64_t time = 0;
  int64_t duration = 0;
  uint8_t note = 60;      // MIDI pitch, 21 to 108
  bool left = false;      // true when the left hand plays it
  uint8_t velocity = 0;   // 0 to 127
  uint8_t finger = 0;     // 0 for none, else 1 to 5
  bool finger_fixed = false;  // a person pinned the finger
  bool operator==(const Note&) const = default;
};

// One pedal interval; controller 64 is sustain, 67 soft.
struct Pedal {
  int64_t time = 0;
  int64_t duration = 0;
  uint8_t controller = 64;
  uint8_t value = 0;
  bool operator==(const Pedal&) const = default;
};

struct SongNotes {
  std::vector<Note> notes;    // ordered by time, then pitch
  std::vector<Pedal> pedals;
  int64_t offset_ms = 0;      // shift added to source times so the first note starts at 2000 ms
  bool operator==(const SongNotes&) const = default;
};

}  // namespace nv
