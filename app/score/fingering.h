// Finger suggestions: a Viterbi search per hand over its notes in time order, weighing the hand model's
// finger scores against the effort of each move from one finger to the next.
#pragma once

#include <vector>

#include "app/score/hands.h"
#include "core/notes.h"

namespace nv {

// Sets "finger" (1 thumb to 5 little finger) on every note, left hand first, then right. Preconditions:
// notes sorted by time, then pitch; "left" set; one row per note. A note whose finger is already 1 to 5
// keeps it (the search only considers that finger there); 0 means free.
void assign_fingering(std::vector<Note>& notes, const std::vector<HandRow>& rows);

}  // namespace nv
