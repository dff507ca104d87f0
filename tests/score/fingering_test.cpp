// Finger suggestions on small chords and runs.
#include <gtest/gtest.h>

#include "app/score/fingering.h"
#include "app/score/fingering_table.h"
#include "tests/support/note_builder.h"

namespace nv {
namespace {

// Every note here lasts 100 ms.
constexpr testing::NoteBuilder n = testing::NoteBuilder{}.lasting(100);

std::vector<int> fingers(const std::vector<Note>& notes) {
  std::vector<int> out;
  for (const auto& x : notes) out.push_back(x.finger);
  return out;
}

TEST(FingeringTable, KeepsTheMeasuredEntriesAndTheRange) {
  using fingering_table::learned_cost;
  EXPECT_FLOAT_EQ(learned_cost(0, 0, 1, 2), 0.273f);
  EXPECT_FLOAT_EQ(learned_cost(0, 0, 1, -2), 1.132f);
  EXPECT_FLOAT_EQ(learned_cost(0, 1, 1, 0), 0.493f);
  EXPECT_FLOAT_EQ(learned_cost(1, 0, 4, 12), 0.125f);
  EXPECT_FLOAT_EQ(learned_cost(1, 1, 0, -3), 0.004f);
  EXPECT_EQ(learned_cost(0, 2, 3, 40), learned_cost(0, 2, 3, 24));  // clamped interval
  for (float v : fingering_table::kLearnedCost) {
    EXPECT_GE(v, 0.003f);
    EXPECT_LE(v, 8.654f);
  }
}

TEST(Fingering, SingleNoteTakesTheBestScoreOrItsPinnedFinger) {
  struct Case {
    bool left;
    HandRow row;
    uint8_t pinned;
    int finger;
  } cases[] = {
      {false, {9, 9, 9, 9, 9, 0, 0, 2, 1, 0}, 0, 3},
      {false, {0, 0, 0, 0, 0, 0, 1, 1, 0, 0}, 0, 2},  // a tie goes to the lower finger
      {true, {0, 0, 0, 3, 0, 9, 9, 9, 9, 9}, 0, 4},
      {true, {0, 0, 0, 3, 0, 9, 9, 9, 9, 9}, 1, 1},
  };
  for (const auto& c : cases) {
    std::vector<Note> notes = {n(0, 60).left(c.left).finger(c.pinned)};
    assign_fingering(notes, {c.row});
    EXPECT_EQ(notes[0].finger, c.finger);
  }
}

TEST(Fingering, FiveNoteChordsRunThumbToLittleFinger) {
  for (bool left : {false, true}) {
    std::vector<Note> notes;
    for (int i = 0; i < 5; ++i) notes.push_back(n(1000 + 5 * i, uint8_t(60 + 2 * i)).left(left));
    assign_fingering(notes, std::vector<HandRow>(5, HandRow{}));
    EXPECT_EQ(fingers(notes), left ? (std::vector<int>{5, 4, 3, 2, 1}) : (std::vector<int>{1, 2, 3, 4, 5}));
  }
}

TEST(Fingering, ScalesPassTheThumbUnder) {
  const uint8_t c_major[] = {60, 62, 64, 65, 67, 69, 71, 72};
  std::vector<Note> right, left;
  for (int i = 0; i < 8; ++i) right.push_back(n(250 * i, c_major[i]));
  for (int i = 0; i < 8; ++i) left.push_back(n(250 * i, uint8_t(c_major[7 - i] - 24)).left());
  assign_fingering(right, std::vector<HandRow>(8, HandRow{}));
  assign_fingering(left, std::vector<HandRow>(8, HandRow{}));
  EXPECT_EQ(fingers(right), (std::vector<int>{1, 2, 3, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fingers(left), (std::vector<int>{1, 2, 3, 1, 2, 3, 4, 5}));
}

TEST(Fingering, HandsAreFingeredApart) {
  // Interleaved left and right notes: each hand's search sees only its own notes.
  std::vector<Note> notes;
  for (int i = 0; i < 5; ++i) {
    notes.push_back(n(300 * i, uint8_t(48 - 2 * i)).left());
    notes.push_back(n(300 * i, uint8_t(72 + 2 * i)));
  }
  std::vector<Note> right_only;
  for (const auto& x : notes)
    if (!x.left) right_only.push_back(x);
  assign_fingering(notes, std::vector<HandRow>(notes.size(), HandRow{}));
  assign_fingering(right_only, std::vector<HandRow>(right_only.size(), HandRow{}));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(notes[2 * i + 1].finger, right_only[i].finger);
}

TEST(Fingering, PinnedFingersStayAndNeighboursFitThem) {
  // A run up from 60 with its third note pinned to the little finger: the notes before lead up to it.
  std::vector<Note> notes = {n(0, 60), n(200, 62), n(400, 64).finger(5), n(600, 62)};
  assign_fingering(notes, std::vector<HandRow>(4, HandRow{}));
  EXPECT_EQ(notes[2].finger, 5);
  EXPECT_LT(notes[1].finger, 5);
  EXPECT_LT(notes[0].finger, notes[1].finger);
  EXPECT_LT(notes[3].finger, 5);
}

TEST(Fingering, PassagesWithoutAnyAllowedFingeringRestartInsteadOfOverridingPins) {
  // Three quick moves with one pinned finger on different keys: the rules allow only one such repeat in
  // a row, and a sixth note in a one-hand chord has no finger left.
  std::vector<Note> repeats = {n(0, 60).finger(3), n(100, 62).finger(3), n(200, 64).finger(3)};
  assign_fingering(repeats, std::vector<HandRow>(3, HandRow{}));
  EXPECT_EQ(fingers(repeats), (std::vector<int>{3, 3, 3}));

  std::vector<Note> chord;
  for (int i = 0; i < 6; ++i) chord.push_back(n(1000, uint8_t(60 + 2 * i)));
  std::vector<HandRow> rows(6, HandRow{});
  rows[5] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  assign_fingering(chord, rows);
  EXPECT_EQ(fingers(chord), (std::vector<int>{1, 2, 3, 4, 5, 5}));
}

}  // namespace
}  // namespace nv
