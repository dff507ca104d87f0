// The lead-in shift of a song's notes and pedals.
#include "app/score/lead_in.h"

#include <utility>

#include "core/util.h"

namespace nv {

SongNotes apply_lead_in(std::vector<Note> notes, std::vector<Pedal> pedals) {
  int64_t shift = notes.empty() ? 0 : sat_sub(kLeadInMs, notes.front().time);
  for (auto& n : notes) n.time = sat_add(n.time, shift);
  for (auto& p : pedals) p.time = sat_add(p.time, shift);
  return SongNotes{std::move(notes), std::move(pedals), shift};
}

}  // namespace nv
