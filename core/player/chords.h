// A song's notes grouped into the chords the player waits for, the sustain-pedal spans, and the
// notes the piano sounds when a chord passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/notes.h"

namespace nv::player {

// Onsets less than this after the first onset of a group share that onset.
inline constexpr int64_t kChordSnapMs = 31;
// A sustain pedal lengthens a note to at most this, or to its own duration when that is longer.
inline constexpr int64_t kPedalMaxSoundingMs = 6000;
inline constexpr uint8_t kSustainController = 64;
inline constexpr uint8_t kSustainOnValue = 64;  // and above: pedal down
// Notes scheduled within one audio callback; a chord beyond this many notes loses the rest.
inline constexpr std::size_t kMaxPendingNotes = 64;

struct Chord {
  std::vector<Note> notes;  // one hand's notes, each with the chord's time
  int64_t time = 0;         // snapped onset, ms; may come from the other hand's first onset
  bool operator==(const Chord&) const = default;
};

struct ChordTable {
  std::vector<Chord> left;
  std::vector<Chord> right;
  int64_t end_ms = 0;  // greatest time + duration over all notes; 0 without notes
};

// (start, end) in song ms.
using SustainSpan = std::pair<int64_t, int64_t>;

// Groups the notes into left-hand and right-hand chords, ascending by time. Onsets are snapped over
// both hands together before the split, so the lists here are the ones the interface shows.
std::pair<std::vector<Chord>, std::vector<Chord>> chords_by_hand(const std::vector<Note>& notes);

ChordTable build_chord_table(const std::vector<Note>& notes);

// Spans of the sustain pedal held down, sorted by start, then end.
std::vector<SustainSpan> sustain_spans(const std::vector<Pedal>& pedals);

// How long the piano sounds a note, in song ms (before dividing by the speed): held on by every
// sustain span that overlaps it, up to kPedalMaxSoundingMs or its own duration when longer.
int64_t sounding_length_ms(const Note& note, const std::vector<SustainSpan>& spans);

// A note the transport scheduled for the piano within one audio callback.
struct PendingNote {
  double length_ms = 0;        // already divided by the speed
  uint64_t delay_frames = 0;   // below the callback's frame count
  uint8_t key = 0;
  uint8_t velocity = 0;
  bool operator==(const PendingNote&) const = default;
};

// A fixed-capacity list, so scheduling on the audio thread never allocates.
class PendingNotes {
 public:
  bool push(const PendingNote& n) {
    if (count_ == items_.size()) return false;
    items_[count_++] = n;
    return true;
  }
  void clear() { count_ = 0; }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  const PendingNote& operator[](std::size_t i) const { return items_[i]; }
  const PendingNote* begin() const { return items_.data(); }
  const PendingNote* end() const { return items_.data() + count_; }

 private:
  std::array<PendingNote, kMaxPendingNotes> items_{};
  std::size_t count_ = 0;
};

// Appends one pending note per note of the chord. delay_frames is the chord's delay into the
// callback, limited to frames - 1. Audio thread: allocates nothing.
void schedule_chord(const Chord& chord, const std::vector<SustainSpan>& spans, double speed,
                    uint64_t delay_frames, uint64_t frames, PendingNotes& pending);

}  // namespace nv::player
