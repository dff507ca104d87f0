// Score analysis steps on small hand-made note lists: alignment, chord shapes, pulse, hand split.
#include <gtest/gtest.h>

#include <limits>

#include "app/score/score_analysis.h"

namespace nv {
namespace {

Note n(int64_t time, int64_t duration, uint8_t pitch = 60) {
  Note x;
  x.time = time;
  x.duration = duration;
  x.note = pitch;
  return x;
}

std::vector<int64_t> times(const std::vector<Note>& notes) {
  std::vector<int64_t> out;
  for (const auto& x : notes) out.push_back(x.time);
  return out;
}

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
  std::vector<Note> notes = {n(1000, 15, 60), n(1010, 500, 64), n(1020, 300, 67)};
  align_onsets(notes);
  EXPECT_EQ(times(notes), (std::vector<int64_t>{1010, 1010, 1010}));
  EXPECT_EQ(notes[0].duration, 30);  // its end 1015 is less than 30 ms after the new onset
  EXPECT_EQ(notes[1].duration, 500);
  EXPECT_EQ(notes[2].duration, 310);
}

TEST(OnsetAlignment, FastRunsStayAndGroupsEndAfterSeventyMs) {
  struct Case {
    const char* what;
    std::vector<Note> in;
    std::vector<int64_t> out;
  } cases[] = {
      {"rising run", {n(1000, 400, 60), n(1015, 400, 62), n(1030, 400, 64), n(1045, 400, 65)},
       {1000, 1015, 1030, 1045}},
      {"falling run", {n(1000, 400, 65), n(1015, 400, 64), n(1030, 400, 62), n(1045, 400, 60)},
       {1000, 1015, 1030, 1045}},
      {"not a run", {n(1000, 400, 60), n(1015, 400, 64), n(1030, 400, 62), n(1045, 400, 65)},
       {1022, 1022, 1022, 1022}},
      {"three notes are never a run", {n(1000, 400, 60), n(1020, 400, 62), n(1040, 400, 64)}, {1020, 1020, 1020}},
      {"group of three, fourth opens another",
       {n(1000, 400, 60), n(1030, 400, 62), n(1060, 400, 59), n(1075, 400, 70)},
       {1030, 1030, 1030, 1075}},
      {"40 ms apart", {n(1000, 400, 60), n(1040, 400, 62)}, {1000, 1040}},
  };
  for (auto& c : cases) {
    align_onsets(c.in);
    EXPECT_EQ(times(c.in), c.out) << c.what;
  }
}

TEST(OnsetAlignment, NearEndsOfAnAlignedGroupMeet) {
  std::vector<Note> notes = {n(1000, 500, 60), n(1000, 530, 64), n(1000, 600, 67)};
  align_onsets(notes);
  EXPECT_EQ(notes[0].duration, 515);
  EXPECT_EQ(notes[1].duration, 515);
  EXPECT_EQ(notes[2].duration, 600);
}

TEST(OnsetAlignment, ExtremeTimesDoNotOverflow) {
  std::vector<Note> notes = {n(INT64_MAX - 10, INT64_MAX, 60), n(INT64_MAX - 5, 10, 64),
                             n(INT64_MIN, INT64_MAX, 50), n(INT64_MIN + 20, INT64_MAX, 52)};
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
    notes.push_back(n(k * 1000, 400, 60));
    notes.push_back(n(k * 1000, 400, 64));
  }
  notes.push_back(n(3000, 400, 60));
  notes.push_back(n(3000 + late_by, 400, 64));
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
  notes.push_back(n(3000, 400, 64));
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
    notes.push_back(n(t, 300, 60));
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
  for (int k = 0; k < 30; ++k) notes.push_back(n(k * 700 + (k % 3) * 7, 300, 60));
  auto before = notes;
  snap_pulse(notes);
  EXPECT_EQ(notes, before);
}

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
    std::vector<Note> notes = {n(1000, 100, 60), n(1010, 100, 72)};
    notes[0].note = 72;
    notes[1].note = 60;
    split_hands(notes, {c.high, c.low});
    EXPECT_EQ(notes[1].left, c.low_left) << c.low << " " << c.high;
    EXPECT_EQ(notes[0].left, c.high_left) << c.low << " " << c.high;
  }
}

TEST(HandScore, LogSumExpDifferenceIgnoringNanInTheMaximum) {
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

  Note a = n(5000, 300, 72);
  a.left = true;
  a.finger = 4;
  auto out = analyze_notes({a, n(500, 200, 48)}, {Pedal{4000, 100, 64, 100}}, nullptr);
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
