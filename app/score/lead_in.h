// The lead-in: every song starts its first note 2000 ms in, so the learner has a moment before it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/notes.h"

namespace nv {

inline constexpr int64_t kLeadInMs = 2000;  // song time of the first note

// Shifts notes and pedals so that the first note (the notes are sorted by time, so the earliest)
// starts at kLeadInMs; offset_ms is the shift. Without notes nothing moves and the shift is 0. The
// shift is negative when the first note starts later, and pedals may then start before 0. Times
// saturate at the 64-bit limits instead of overflowing.
SongNotes apply_lead_in(std::vector<Note> notes, std::vector<Pedal> pedals);

}  // namespace nv
