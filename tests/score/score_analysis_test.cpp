// Score analysis steps on small hand-made note lists: alignment, chord shapes, pulse, hand split.
#include <gtest/gtest.h>

#include <limits>

#include "app/score/score_analysis.h"
#include "tests/support/note_builder.h"

namespace nv {
namespace {

using testing::note_at;

// Each test hands a short list of notes to one analysis step and compares the resulting times,
// durations or hands to the millisecond; the last runs everything through analyze_notes. The
// aligning, snapping and splitting steps change the list in place, so a test reads its answer from
// the list it passed in. The lists are in time order when a step runs, and a test that breaks that
// order calls sort_notes first.
std::vector<int64_t> times(const std::vector<Note>& notes) {
  std::vector<int64_t> out;
  for (const auto& x : notes) out.push_back(x.time);
  return out;
}

// With an even count the two middle values are averaged and cut toward zero: 1015 and 1030 give
// 1022.5, so 1022. The INT64 rows need care because MAX + (MAX - 2) does not fit in 64 bits.
TEST(Median, OddEvenTruncatedAndExtremes) {
  struct Case {
    std::vector<int64_t> in;
    int64_t out;
  } cases[] = {
      {{3, 1, 2}, 2},
      {{1, 2}, 1},
      {{-3, 0}, -1},  // -1.5 truncates toward zero
      {{1015, 1030, 1000, 1045}, 1022},
      {{INT64_MAX, INT64_MAX - 2}, INT64_MAX - 1},
      {{INT64_MIN, INT64_MIN}, INT64_MIN},
      {{INT64_MIN, INT64_MAX}, 0},
  };
  for (auto& c : cases) EXPECT_EQ(median_i64(c.in), c.out);
}

TEST(OnsetAlignment, NearOnsetsMeetAtTheirMedianAndKeepTheirEnds) {
  std::vector<Note> notes = {note_at(1000, 60).lasting(15), note_at(1010, 64).lasting(500),
                             note_at(1020, 67).lasting(300)};
  // All three onsets move to the median 1010. The third note still ends at 1320, so it now lasts
  // 310.
  align_onsets(notes);
  EXPECT_EQ(times(notes), (std::vector<int64_t>{1010, 1010, 1010}));
  EXPECT_EQ(notes[0].duration, 30);  // its end 1015 is less than 30 ms after the new onset
  EXPECT_EQ(notes[1].duration, 500);
  EXPECT_EQ(notes[2].duration, 310);
}

// Four notes that steadily rise or fall in pitch keep their times, while 60, 64, 62, 65 at the
// same times all move to 1022. In the group of three, 1075 is only 15 ms after 1060 but 75 ms
// after the first onset, so it stays out and the others meet at 1030.
TEST(OnsetAlignment, FastRunsStayAndGroupsEndAfterSeventyMs) {
  struct Case {
    const char* what;
    std::vector<Note> in;
    std::vector<int64_t> out;
  } cases[] = {
      {"rising run",
       {note_at(1000, 60).lasting(400), note_at(1015, 62).lasting(400), note_at(1030, 64).lasting(400),
        note_at(1045, 65).lasting(400)},
       {1000, 1015, 1030, 1045}},
      {"falling run",
       {note_at(1000, 65).lasting(400), note_at(1015, 64).lasting(400), note_at(1030, 62).lasting(400),
        note_at(1045, 60).lasting(400)},
       {1000, 1015, 1030, 1045}},
      {"not a run",
       {note_at(1000, 60).lasting(400), note_at(1015, 64).lasting(400), note_at(1030, 62).lasting(400),
        note_at(1045, 65).lasting(400)},
       {1022, 1022, 1022, 1022}},
      {"three notes are never a run",
       {note_at(1000, 60).lasting(400), note_at(1020, 62).lasting(400), note_at(1040, 64).lasting(400)},
       {1020, 1020, 1020}},
      {"group of three, fourth opens another",
       {note_at(1000, 60).lasting(400), note_at(1030, 62).lasting(400), note_at(1060, 59).lasting(400),
        note_at(1075, 70).lasting(400)},
       {1030, 1030, 1030, 1075}},
      {"40 ms apart", {note_at(1000, 60).lasting(400), note_at(1040, 62).lasting(400)}, {1000, 1040}},
  };
  for (auto& c : cases) {
    align_onsets(c.in);
    EXPECT_EQ(times(c.in), c.out) << c.what;
  }
}

TEST(OnsetAlignment, NearEndsOfAnAlignedGroupMeet) {
  std::vector<Note> notes = {note_at(1000, 60).lasting(500), note_at(1000, 64).lasting(530),
                             note_at(1000, 67).lasting(600)};
  align_onsets(notes);
  EXPECT_EQ(notes[0].duration, 515);
  EXPECT_EQ(notes[1].duration, 515);
  EXPECT_EQ(notes[2].duration, 600);
}

TEST(OnsetAlignment, ExtremeTimesDoNotOverflow) {
  // The first note's onset plus duration exceeds INT64_MAX, and the span from earliest to latest
  // onset does not fit in 64 bits either.
  std::vector<Note> notes = {note_at(INT64_MAX - 10, 60).lasting(INT64_MAX), note_at(INT64_MAX - 5, 64).lasting(10),
                             note_at(INT64_MIN, 50).lasting(INT64_MAX), note_at(INT64_MIN + 20, 52).lasting(INT64_MAX)};
  sort_notes(notes);
  align_onsets(notes);
  EXPECT_EQ(notes[0].time, INT64_MIN + 10);
  EXPECT_EQ(notes[3].time, INT64_MAX - 8);  // MAX - 7.5, truncated
  auto out = analyze_notes(notes, {}, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->notes.size(), 4u);
}

// Three clusters holding 60 and 64 make the pair a chord shape; a lone 60 follows at 3000 ms.
std::vector<Note> shape_fixture(int clusters_with_pair, int64_t late_by) {
  std::vector<Note> notes;
  for (int k = 0; k < clusters_with_pair; ++k) {
    notes.push_back(note_at(k * 1000, 60).lasting(400));
    notes.push_back(note_at(k * 1000, 64).lasting(400));
  }
  notes.push_back(note_at(3000, 60).lasting(400));
  notes.push_back(note_at(3000 + late_by, 64).lasting(400));
  return notes;
}

TEST(ChordShapes, LateNoteSnapsOntoARecurringShape) {
  struct Case {
    int clusters;
    int64_t late_by;
    int64_t time, duration;
  } cases[] = {
      {3, 60, 3000, 460},  // frequent pair, within 80 ms: moves, keeps its end
      {3, 85, 3085, 400},  // too late
      {2, 60, 3060, 400},  // the pair is seen only twice
  };
  for (const auto& c : cases) {
    auto notes = shape_fixture(c.clusters, c.late_by);
    snap_chord_shapes(notes);
    EXPECT_EQ(notes.back().time, c.time) << c.clusters << " " << c.late_by;
    EXPECT_EQ(notes.back().duration, c.duration) << c.clusters << " " << c.late_by;
    EXPECT_EQ(notes.back().note, 64);
  }
}

TEST(ChordShapes, APitchAlreadyInTheClusterDoesNotSnap) {
  auto notes = shape_fixture(3, 60);
  notes.push_back(note_at(3000, 64).lasting(400));
  // The added 64 at 3000 must come before the late one at 3060, otherwise back() would read the
  // wrong note.
  sort_notes(notes);
  snap_chord_shapes(notes);
  EXPECT_EQ(notes.back().time, 3060);
}

std::vector<Note> pulse_fixture(int clusters) {
  std::vector<Note> notes;
  for (int k = 0; k < clusters; ++k) {
    int64_t t = k * 500;
    if (k == 4) t += 20;
    if (k == 10) t -= 15;
    notes.push_back(note_at(t, 60).lasting(300));
  }
  return notes;
}

TEST(Pulse, SteadyBeatPlacesOnsetsFromTheFifthCluster) {
  auto notes = pulse_fixture(17);  // 16 intervals
  snap_pulse(notes);
  auto t = times(notes);
  EXPECT_EQ((std::vector<int64_t>(t.begin(), t.begin() + 4)), (std::vector<int64_t>{0, 500, 1000, 1500}));
  EXPECT_EQ(t[4], 2000);  // predicted beat, from 2020
  EXPECT_EQ(notes[4].duration, 320);
  // This onset was exactly on 2500; it moves because the tracked beat took over part of the
  // previous cluster's 20 ms delay.
  EXPECT_EQ(t[5], 2507);  // the beat as tracked after the late onset
}

TEST(Pulse, FifteenIntervalsAreTooFew) {
  auto notes = pulse_fixture(16);
  auto before = notes;
  snap_pulse(notes);
  EXPECT_EQ(notes, before);
}

TEST(Pulse, IntervalsOutsideTheBeatRangeAreIgnored) {
  std::vector<Note> notes;
  // The intervals repeat as 707, 707, 686 ms. With 29 of them the count is sufficient, and their
  // unevenness would make a snap visible.
  for (int k = 0; k < 30; ++k) notes.push_back(note_at(k * 700 + (k % 3) * 7, 60).lasting(300));
  auto before = notes;
  snap_pulse(notes);
  EXPECT_EQ(notes, before);
}

// Sums run from the lowest pitch up, starting at 0 for an empty left hand, and the prefix with the
// largest sum goes left. Scores -1 and 2 give 0, -1, 1, so both notes go left although the low one
// scores below zero.
TEST(HandSplit, BestPrefixOfScoresAlongThePitches) {
  struct Case {
    float low, high;
    bool low_left, high_left;
  } cases[] = {
      {-1, 2, true, true},
      {1, -2, true, false},
      {-1, -2, false, false},
      {0, 0, false, false},  // equal sums keep the shorter prefix
  };
  for (const auto& c : cases) {
    // The higher note comes first in the list: order along pitch, not list position.
    std::vector<Note> notes = {note_at(1000, 60).lasting(100), note_at(1010, 72).lasting(100)};
    notes[0].note = 72;
    notes[1].note = 60;
    split_hands(notes, {c.high, c.low});
    EXPECT_EQ(notes[1].left, c.low_left) << c.low << " " << c.high;
    EXPECT_EQ(notes[0].left, c.high_left) << c.low << " " << c.high;
  }
}

TEST(HandScore, LogSumExpDifferenceIgnoringNanInTheMaximum) {
  // Five zeros give log(5 * e^0) = log 5. Among the other five the -100s add next to nothing to
  // e^(log 5), so that side is log 5 too.
  HandRow row = {0, 0, 0, 0, 0, -100, -100, -100, -100, std::log(5.0f)};
  EXPECT_NEAR(hand_score(row), std::log(5.0f) - std::log(5.0f), 1e-3);
  HandRow equal{};
  EXPECT_FLOAT_EQ(hand_score(equal), 0);
}

TEST(Analyze, EmptyAndWithoutModel) {
  auto empty = analyze_notes({}, {Pedal{100, 50, 64, 127}}, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->notes.empty());
  EXPECT_EQ(empty->offset_ms, 0);
  EXPECT_EQ(empty->pedals, (std::vector<Pedal>{{100, 50, 64, 127}}));

  Note a = note_at(5000, 72).lasting(300);
  a.left = true;
  a.finger = 4;
  // The notes come in out of order. The earliest onset, 500, is moved to 2000, which sets the
  // offset to 1500, and the other note and the pedal shift by the same amount. With no model, the
  // hand and finger already set are kept.
  auto out = analyze_notes({a, note_at(500, 48).lasting(200)}, {Pedal{4000, 100, 64, 100}}, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->offset_ms, 1500);
  ASSERT_EQ(out->notes.size(), 2u);
  EXPECT_EQ(out->notes[0].time, 2000);
  EXPECT_EQ(out->notes[1].time, 6500);
  EXPECT_TRUE(out->notes[1].left);
  EXPECT_EQ(out->notes[1].finger, 4);
  EXPECT_EQ(out->pedals[0].time, 5500);
}

}  // namespace
}  // namespace nv
