// Chord grouping across both hands, sustain spans and how long passing notes sound.
#include <gtest/gtest.h>

#include "core/player/chords.h"
#include "tests/support/note_builder.h"

namespace nv::player {
namespace {

// The notes here last 100 ms at velocity 70 unless a case says otherwise.
constexpr testing::NoteBuilder note = testing::NoteBuilder{}.lasting(100).velocity(70);

// (time, pitches) per chord.
using Shape = std::vector<std::pair<int64_t, std::vector<uint8_t>>>;

// Reduces chords to comparable (time, pitches) pairs. It also checks that snapping rewrote the
// notes' own times: a note given at 1030 that joined the chord at 1000 must come back with 1000.
Shape shape(const std::vector<Chord>& chords) {
  Shape out;
  for (const Chord& c : chords) {
    std::vector<uint8_t> pitches;
    for (const Note& n : c.notes) {
      EXPECT_EQ(n.time, c.time) << "a chord's notes carry its time";
      pitches.push_back(n.note);
    }
    out.emplace_back(c.time, pitches);
  }
  return out;
}

// Groups are formed over both hands first and split by hand afterwards, so one hand's onset can
// set the other hand's chord time. The 30 ms window is inclusive and runs from the group's first
// onset: for 0, 20, 40, 60 the note at 40 is too far from 0 and opens a new group, which 60 joins
// at a distance of 20.
TEST(ChordsByHand, SnapsOnsetsToTheFirstOnsetOfTheGroupOverBothHands) {
  struct Case {
    const char* name;
    std::vector<Note> notes;
    Shape left, right;
  } cases[] = {
      {"30 ms joins, 31 ms opens a new group",
       {note(1000, 60), note(1030, 64), note(1031, 67)},
       {},
       {{1000, {60, 64}}, {1031, {67}}}},
      {"the anchor is the group's first onset, not the previous note",
       {note(0, 60), note(20, 62), note(40, 64), note(60, 65)},
       {},
       {{0, {60, 62}}, {40, {64, 65}}}},
      {"a left and a right chord share the time of the first onset",
       {note(1000, 48).left(), note(1020, 72)},
       {{1000, {48}}},
       {{1000, {72}}}},
      {"the left chord takes its time from the right hand's earlier onset",
       {note(1010, 48).left(), note(1000, 72), note(1025, 50).left()},
       {{1000, {48, 50}}},
       {{1000, {72}}}},
      {"unsorted input is sorted by time, then pitch",
       {note(500, 67), note(0, 64), note(0, 60), note(500, 43).left()},
       {{500, {43}}},
       {{0, {60, 64}}, {500, {67}}}},
      {"no notes", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto [left, right] = chords_by_hand(c.notes);
    EXPECT_EQ(shape(left), c.left) << c.name;
    EXPECT_EQ(shape(right), c.right) << c.name;
  }
}

// The end is the largest sum of time and duration over both hands: 0 + 5000 beats 1000 + 100 here.
TEST(ChordTable, EndIsTheLatestNoteEndNotTheLastOnset) {
  EXPECT_EQ(build_chord_table({}).end_ms, 0);
  ChordTable t = build_chord_table({note(0, 60).lasting(5000), note(1000, 62).left().lasting(100)});
  EXPECT_EQ(t.end_ms, 5000);
  EXPECT_EQ(t.left.size(), 1u);
  EXPECT_EQ(t.right.size(), 1u);
  // Notes that all end before 0 give a negative end; no overflow at the extremes.
  EXPECT_EQ(build_chord_table({note(-500, 60).lasting(100)}).end_ms, -400);
  // A plain INT64_MAX - 5 + 100 would overflow a signed integer, so the end has to stop at
  // INT64_MAX.
  EXPECT_EQ(build_chord_table({note(INT64_MAX - 5, 60).lasting(100)}).end_ms, INT64_MAX);
}

// Each pedal lists start, duration, controller number and value. Only controller 64 with a value
// of 64 or more counts, which drops the 63 and the controller 67. Spans with the same start are
// ordered by their end, so 1200 comes before 1500.
TEST(SustainSpans, OnlySustainPedalDownGivesSortedSpans) {
  std::vector<Pedal> pedals = {
      {5000, 100, 64, 64}, {1000, 500, 64, 127}, {1000, 200, 64, 100}, {0, 900, 64, 63}, {0, 900, 67, 127},
  };
  EXPECT_EQ(sustain_spans(pedals), (std::vector<SustainSpan>{{1000, 1200}, {1000, 1500}, {5000, 5100}}));
}

// The expected length is the larger of the note's own duration and the pedal hold, divided by the
// speed. The hold runs from the onset to the latest end among the spans that overlap the note,
// capped at 6000 before the division: at half speed 6000 / 0.5 gives 12000.
TEST(SoundingLength, PedalHoldsUpTo6000MsOrTheNotesOwnLength) {
  const std::vector<SustainSpan> span_to_9000 = {{800, 10000}};  // ends 9000 ms after a note at 1000
  struct Case {
    const char* name;
    Note n;
    std::vector<SustainSpan> spans;
    double speed;
    double length_ms;
  } cases[] = {
      {"pedal caps at 6000", note(1000, 60).lasting(500), span_to_9000, 1.0, 6000},
      {"half speed doubles it", note(1000, 60).lasting(500), span_to_9000, 0.5, 12000},
      {"a longer note keeps its length", note(1000, 60).lasting(8000), span_to_9000, 1.0, 8000},
      {"no pedal: own duration", note(1000, 60).lasting(500), {}, 1.0, 500},
      {"pedal ending 3000 after the start", note(1000, 60).lasting(500), {{1200, 4000}}, 1.0, 3000},
      {"a span starting right at the note's end still holds it",
       note(1000, 60).lasting(500),
       {{1500, 2500}},
       1.0,
       1500},
      {"a span that ended at the onset does not", note(1000, 60).lasting(500), {{0, 1000}}, 1.0, 500},
      {"the latest overlapping span counts",
       note(1000, 60).lasting(500),
       {{900, 1600}, {1400, 2200}, {1550, 1700}},
       1.0,
       1200},
  };
  for (const auto& c : cases) {
    Chord chord{{c.n}, c.n.time};
    PendingNotes pending;
    schedule_chord(chord, c.spans, c.speed, 0, 512, pending);
    // Stops the test here if nothing was scheduled, because the checks below read pending[0].
    ASSERT_EQ(pending.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(pending[0].length_ms, c.length_ms) << c.name;
    EXPECT_EQ(pending[0].key, 60) << c.name;
    EXPECT_EQ(pending[0].velocity, 70) << c.name;
  }
}

// A delay past the buffer is clamped to its last frame, so 900 in 512 frames becomes 511. With 0
// frames the result must be 0 and not an unsigned 0 - 1.
TEST(ScheduleChord, DelayStaysInsideTheCallbackAndTheListIsBounded) {
  Chord chord{{note(0, 60), note(0, 64)}, 0};
  PendingNotes pending;
  schedule_chord(chord, {}, 1.0, 900, 512, pending);
  // Scheduling appends to the list, so this call's notes start at index 2.
  schedule_chord(chord, {}, 1.0, 7, 0, pending);
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0].delay_frames, 511u);
  EXPECT_EQ(pending[2].delay_frames, 0u);

  Chord big;
  // The modulo keeps the pitches between 21 and 108; i = 88 starts again at 21.
  for (int i = 0; i < 100; ++i) big.notes.push_back(note(0, static_cast<uint8_t>(21 + i % 88)));
  pending.clear();
  schedule_chord(big, {}, 1.0, 0, 512, pending);
  EXPECT_EQ(pending.size(), kMaxPendingNotes);
}

}  // namespace
}  // namespace nv::player
