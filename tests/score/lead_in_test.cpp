// The lead-in shift: the first note lands at 2000 ms and pedals move with the notes.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "app/score/lead_in.h"

namespace nv {
namespace {

TEST(LeadIn, FirstNoteLandsAtTwoSecondsAndEverythingMovesByTheShift) {
  struct Case {
    const char* name;
    int64_t first, second, pedal;
    int64_t offset;
  } cases[] = {
      {"early start", 500, 900, 0, 1500},
      {"late start", 5000, 5100, 4000, -3000},  // pedals may start before 0
      {"already there", 2000, 2000, 1500, 0},
      {"negative source time", -250, 0, -300, 2250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shift is 2000 minus the first note's time: a first note at 500 gives 1500, so the second
    // moves from 900 to 2400 and the pedal from 0 to 1500.
    auto doc = apply_lead_in({Note{c.first, 100, 60}, Note{c.second, 100, 64}}, {Pedal{c.pedal, 700, 64, 127}});
    EXPECT_EQ(doc.offset_ms, c.offset);
    // Stops the test here on a wrong count, since the checks below index both notes.
    ASSERT_EQ(doc.notes.size(), 2u);
    EXPECT_EQ(doc.notes[0].time, 2000);
    EXPECT_EQ(doc.notes[1].time, c.second + c.offset);
    EXPECT_EQ(doc.notes[1].duration, 100);
    EXPECT_EQ(doc.pedals[0].time, c.pedal + c.offset);
    EXPECT_EQ(doc.pedals[0].duration, 700);
  }
}

TEST(LeadIn, NoNotesMovesNothing) {
  // With no first note to measure from, the shift stays 0 and the pedal keeps its time.
  auto doc = apply_lead_in({}, {Pedal{7000, 10, 67, 90}});
  EXPECT_EQ(doc.offset_ms, 0);
  EXPECT_TRUE(doc.notes.empty());
  EXPECT_EQ(doc.pedals[0].time, 7000);
}

TEST(LeadIn, ExtremeTimesSaturateInsteadOfOverflowing) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 2000 - kMin exceeds int64_t, so the offset is capped at kMax. The note at 0 then reaches kMax
  // exactly, while the pedal's kMax + kMax needs a cap of its own.
  auto doc = apply_lead_in({Note{kMin, 1, 60}, Note{0, 1, 60}}, {Pedal{kMax, 1, 64, 127}});
  EXPECT_EQ(doc.offset_ms, kMax);
  EXPECT_EQ(doc.notes[1].time, kMax);
  EXPECT_EQ(doc.pedals[0].time, kMax);
}

}  // namespace
}  // namespace nv
