// Notes for tests, built from a time and a pitch with every other field named where it is set:
//   note_at(2000, 60).lasting(400).left().velocity(80).finger(5)
// A file whose notes share a shape names it once and builds from it the same way:
//   constexpr NoteBuilder n = NoteBuilder{}.lasting(200).velocity(64);   ...   n(2000, 60).left()
#pragma once

#include <cstdint>

#include "core/notes.h"

namespace nv::testing {

class NoteBuilder {
 public:
  constexpr NoteBuilder() = default;

  // This shape at `time` ms with MIDI pitch `pitch`.
  constexpr NoteBuilder operator()(int64_t time, uint8_t pitch) const {
    return with([&](Note& n) {
      n.time = time;
      n.note = pitch;
    });
  }
  constexpr NoteBuilder lasting(int64_t duration_ms) const {
    return with([&](Note& n) { n.duration = duration_ms; });
  }
  constexpr NoteBuilder left(bool on = true) const {
    return with([&](Note& n) { n.left = on; });
  }
  constexpr NoteBuilder velocity(uint8_t v) const {
    return with([&](Note& n) { n.velocity = v; });
  }
  constexpr NoteBuilder finger(uint8_t f) const {
    return with([&](Note& n) { n.finger = f; });
  }
  // The finger as a person pinned it.
  constexpr NoteBuilder pinned(bool on = true) const {
    return with([&](Note& n) { n.finger_fixed = on; });
  }

  constexpr operator Note() const { return note_; }  // NOLINT: builds where a Note is expected

 private:
  template <class Set>
  constexpr NoteBuilder with(Set set) const {
    NoteBuilder b = *this;
    set(b.note_);
    return b;
  }

  Note note_{};
};

// A note with nothing but its time and pitch set (no duration, velocity or finger).
inline constexpr NoteBuilder note_at{};

}  // namespace nv::testing
