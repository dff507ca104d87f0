// Chord grouping, sustain spans and the sounding length of passing notes.
#include "core/player/chords.h"

#include <algorithm>

#include "core/util.h"

namespace nv::player {

// Turns a song's notes and pedals into what playback needs: a chord table per hand, pedal-down
// spans and, for a passing chord, pending notes with their sounding lengths. Onsets are snapped
// across both hands before the split, so near-simultaneous left and right chords carry equal
// times. The spans are computed separately and handed to the scheduling step, which measures each
// note against them and divides by the speed.
std::pair<std::vector<Chord>, std::vector<Chord>> chords_by_hand(const std::vector<Note>& notes) {
  std::vector<Note> sorted = notes;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Note& a, const Note& b) {
    return a.time != b.time ? a.time < b.time : a.note < b.note;
  });
  // The anchor is the first onset of the current group, not the previous note, so a run of notes
  // 20 ms apart splits every 31 ms rather than merging into one group.
  bool have_anchor = false;
  int64_t anchor = 0;
  for (Note& n : sorted) {
    // Onsets 0, 20, 40 and 60 become 0, 0, 40 and 40: 40 is too far from anchor 0, so it starts a
    // new group.
    if (have_anchor && n.time >= anchor && sat_sub(n.time, anchor) < kChordSnapMs) {
      n.time = anchor;
    } else {
      anchor = n.time;
      have_anchor = true;
    }
  }
  std::vector<Chord> left, right;
  for (const Note& n : sorted) {
    std::vector<Chord>& hand = n.left ? left : right;
    if (hand.empty() || hand.back().time != n.time) hand.push_back(Chord{{}, n.time});
    hand.back().notes.push_back(n);
  }
  return {std::move(left), std::move(right)};
}

ChordTable build_chord_table(const std::vector<Note>& notes) {
  ChordTable t;
  bool any = false;
  for (const Note& n : notes) {
    int64_t end = sat_add(n.time, n.duration);
    // The first end is taken as is, so a table whose ends are all negative doesn't report 0.
    t.end_ms = any ? std::max(t.end_ms, end) : end;
    any = true;
  }
  auto [left, right] = chords_by_hand(notes);
  t.left = std::move(left);
  t.right = std::move(right);
  return t;
}

std::vector<SustainSpan> sustain_spans(const std::vector<Pedal>& pedals) {
  std::vector<SustainSpan> spans;
  for (const Pedal& p : pedals) {
    if (p.controller == kSustainController && p.value >= kSustainOnValue) {
      spans.emplace_back(p.time, sat_add(p.time, p.duration));
    }
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

int64_t sounding_length_ms(const Note& note, const std::vector<SustainSpan>& spans) {
  const int64_t start = note.time;
  const int64_t end = sat_add(note.time, note.duration);
  bool overlapped = false;
  int64_t extended = end;
  for (const auto& [s, e] : spans) {
    // Tested against the note's own end, not the extended one, so spans don't chain. A pedal
    // pressed exactly at the release still holds the note; one lifted at its onset doesn't.
    if (s <= end && e > start) {
      extended = overlapped ? std::max(extended, e) : e;
      overlapped = true;
    }
  }
  // A 500 ms note at 1000 under a span ending at 10000 gives min(6000, 9000) = 6000. The inner max
  // stops a span that ends mid-note from shortening it.
  return std::min(std::max(note.duration, kPedalMaxSoundingMs), sat_sub(std::max(extended, end), start));
}

void schedule_chord(const Chord& chord, const std::vector<SustainSpan>& spans, double speed,
                    uint64_t delay_frames, uint64_t frames, PendingNotes& pending) {
  // Zero frames is handled apart because frames - 1 would wrap around.
  const uint64_t delay = frames == 0 ? 0 : std::min(delay_frames, frames - 1);
  for (const Note& n : chord.notes) {
    const double length = static_cast<double>(sounding_length_ms(n, spans)) / speed;
    if (!pending.push(PendingNote{length, delay, n.note, n.velocity})) return;
  }
}

}  // namespace nv::player
