// Reading EditOp records and the rules of each kind of note edit.
#include <gtest/gtest.h>

#include <limits>

#include "app/editor/edit_ops.h"
#include "tests/support/note_builder.h"

namespace nv {
namespace {

// The notes here last 200 ms at velocity 64 unless a case says otherwise.
constexpr testing::NoteBuilder n = testing::NoteBuilder{}.lasting(200).velocity(64);

// Whole records are compared, so a field the kind does not use must keep its default: "left" on a
// resize is dropped, and an add accepts "ids" even as a string. Ids keep their order and repeats.
// Finger 9 and note 120 pass here because the reader checks number types, while the playing ranges
// are applied later by apply_edit_rules.
TEST(ReadEditOp, ReadsEveryKindWithItsFields) {
  struct Case {
    const char* json;
    EditOp op;
  } cases[] = {
      {R"({"kind":"move","ids":[2,3,2],"deltaMs":-480,"deltaPitch":-2})",
       {EditKind::Move, {2, 3, 2}, -480, -2}},
      {R"({"kind":"resize","ids":[],"deltaMs":100,"left":true})", {EditKind::Resize, {}, 100}},
      {R"({"kind":"delete","ids":[0]})", {EditKind::Delete, {0}}},
      {R"({"kind":"setHand","ids":[1],"left":true})", {EditKind::SetHand, {1}, 0, 0, true}},
      {R"({"kind":"setFinger","ids":[1],"finger":9})", {EditKind::SetFinger, {1}, 0, 0, false, 9}},
      {R"({"kind":"align","ids":[4,5]})", {EditKind::Align, {4, 5}}},
      {R"({"time":0,"kind":"add","duration":10,"note":120,"left":false,"ids":"ignored"})",
       {EditKind::Add, {}, 0, 0, false, 0, 0, 10, 120}},
  };
  for (const auto& c : cases) {
    auto op = parse_edit_op(c.json);
    ASSERT_TRUE(op) << c.json << ": " << error_text(op.error());
    EXPECT_EQ(*op, c.op) << c.json;
  }
}

// The texts are compared exactly, so rewording a reader message breaks this test. Kind names are
// case-sensitive, and integers must fit the field's type: 256 is one past the largest u8 and
// 2147483648 one past the largest i32.
TEST(ReadEditOp, RejectsWhatDoesNotFitWithTheReadersText) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"ids":[1]})", "missing field `kind`"},
      {R"({"kind":"Move","ids":[1],"deltaMs":0,"deltaPitch":0})",
       "unknown variant `Move`, expected one of `move`, `resize`, `delete`, `setHand`, `setFinger`, `align`, `add`"},
      {R"({"kind":"move","ids":[1],"deltaMs":0})", "missing field `deltaPitch`"},
      {R"({"kind":"delete"})", "missing field `ids`"},
      {R"({"kind":"delete","ids":[1],"ids":[2]})", "duplicate field `ids`"},
      {R"({"kind":"resize","ids":[1],"deltaMs":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"kind":"delete","ids":[-1]})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"delete","ids":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"kind":"setFinger","ids":[1],"finger":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"add","time":0,"duration":100,"note":256,"left":true})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"move","ids":[1],"deltaMs":0,"deltaPitch":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"setHand","ids":[1],"left":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto op = parse_edit_op(c.json);
    // Stops before error() is read, which needs a failed result.
    ASSERT_FALSE(op) << c.json;
    EXPECT_EQ(error_text(op.error()), c.error) << c.json;
  }
}

// The braces fill EditOp by position: kind, ids, time shift, pitch shift. Reordering the leading
// fields of EditOp would change the meaning of this helper and of the brace lists in the cases.
EditOp move(std::vector<uint64_t> ids, int64_t ms, int32_t pitch = 0) { return {EditKind::Move, ids, ms, pitch}; }
EditOp with_ids(EditKind k, std::vector<uint64_t> ids) { return {k, std::move(ids)}; }

// (time, pitch) of every note after the edit.
using Shape = std::vector<std::pair<int64_t, int>>;
// Duration, velocity, hand and finger are left out, so a comparison of shapes says nothing about
// them.
Shape shape(const std::vector<Note>& notes) {
  Shape s;
  for (const Note& x : notes) s.emplace_back(x.time, x.note);
  return s;
}

// The earliest selected note decides the snap and the whole selection shifts with it. In the first
// case notes 1 and 2 start at 500 and 600; 500 + 480 = 980 lies 40 ms from 940 and 30 ms from
// 1010, so it snaps to 1010. The shift becomes 510 and the other note lands on 1110. The result is
// sorted again by time and pitch, so ids taken before a move may point at other notes after it.
TEST(EditRules, MoveSnapsToTheNearestUnselectedOnsetAndClamps) {
  const std::vector<Note> song = {n(200, 60), n(500, 62), n(600, 64), n(940, 65), n(1010, 67)};
  // Added to a start time of 100 this would overflow int64_t, so the move has to saturate at the
  // maximum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::vector<Note> notes;
    EditOp op;
    Shape after;
  } cases[] = {
      {"earliest lands 30 ms before one onset and 40 ms after another: snaps to the nearer",
       song, move({2, 1}, 480), {{200, 60}, {940, 65}, {1010, 62}, {1010, 67}, {1110, 64}}},
      {"equal distances: the lower index wins", {n(100, 60), n(140, 62), n(500, 64)}, move({2}, -380),
       {{100, 60}, {100, 64}, {140, 62}}},
      {"nothing within 50 ms: no snap", song, move({0}, 151), {{351, 60}, {500, 62}, {600, 64}, {940, 65}, {1010, 67}}},
      {"exactly 50 ms snaps", song, move({0}, 250), {{500, 60}, {500, 62}, {600, 64}, {940, 65}, {1010, 67}}},
      {"times stop at 0 and pitches at 21 and 108", {n(100, 22), n(300, 107), n(5000, 60)}, move({0, 1}, -1000, 5),
       {{0, 27}, {0, 108}, {5000, 60}}},
      {"pitch down past 21", {n(100, 22)}, move({0}, 0, -5), {{100, 21}}},
      {"a move by 0 changes nothing", song, move({1}, 0), shape(song)},
      {"no selected note, nothing moves", song, move({}, 500), shape(song)},
      {"ids past the end are ignored", song, move({999}, 500), shape(song)},
      {"huge deltas saturate instead of overflowing", {n(100, 60), n(200, 62)},
       move({0}, kMax, std::numeric_limits<int32_t>::max()), {{200, 62}, {kMax, 108}}},
      {"huge negative deltas stop at 0 and 21", {n(100, 60), n(200, 62)},
       move({1}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min()), {{0, 21}, {100, 60}}},
  };
  // Limits apply to each note separately: in the clamping case the starts 100 and 300 both end at
  // 0, so their distance is lost, and pitch 107 + 5 stops at 108 while 22 + 5 becomes 27.
  for (const auto& c : cases) EXPECT_EQ(shape(apply_edit_rules(c.notes, c.op)), c.after) << c.name;
}

TEST(EditRules, OtherKinds) {
  std::vector<Note> song = {n(0, 60).lasting(300), n(100, 64).lasting(300).left(), n(150, 67).lasting(300),
                            n(4000, 72).lasting(1000)};
  // Note 2 starts with a pinned finger so that the finger 0 case below has something to clear.
  song[2].finger = 3;
  song[2].finger_fixed = true;

  // 300 - 1000 and 1000 - 1000 both fall below the shortest length of 50 ms, so both notes end at
  // 50. Note 1 is not selected and keeps its 300.
  auto resized = apply_edit_rules(song, {EditKind::Resize, {0, 3}, -1000});
  EXPECT_EQ(resized[0].duration, 50);
  EXPECT_EQ(resized[3].duration, 50);
  EXPECT_EQ(resized[1].duration, 300);
  // 300 plus the largest int64_t saturates instead of wrapping to a negative length.
  EXPECT_EQ(apply_edit_rules(song, {EditKind::Resize, {0}, std::numeric_limits<int64_t>::max()})[0].duration,
            std::numeric_limits<int64_t>::max());

  // The repeated id 1 removes one note, not two, and id 50 is past the end and ignored. Ids refer
  // to positions before the delete, so notes 0 and 2 remain.
  EXPECT_EQ(shape(apply_edit_rules(song, with_ids(EditKind::Delete, {1, 1, 3, 50}))), (Shape{{0, 60}, {150, 67}}));
  EXPECT_TRUE(apply_edit_rules(song, with_ids(EditKind::Delete, {0, 1, 2, 3})).empty());

  // The hand is set to the given value, not toggled: note 1 was already left and stays left.
  auto hands = apply_edit_rules(song, {EditKind::SetHand, {0, 1}, 0, 0, true});
  EXPECT_TRUE(hands[0].left);
  EXPECT_TRUE(hands[1].left);
  EXPECT_FALSE(hands[2].left);

  // Finger 0 clears both the number and the pin. Any other value pins the note, with numbers above
  // 5 stored as 5.
  struct FingerCase {
    uint8_t finger;
    uint8_t stored;
    bool fixed;
  } fingers[] = {{0, 0, false}, {2, 2, true}, {5, 5, true}, {6, 5, true}, {255, 5, true}};
  for (const auto& f : fingers) {
    // Each case starts from the unchanged song, because the rules return a new list and leave
    // their input alone.
    auto out = apply_edit_rules(song, {EditKind::SetFinger, {2}, 0, 0, false, f.finger});
    EXPECT_EQ(out[2].finger, f.stored) << int(f.finger);
    EXPECT_EQ(out[2].finger_fixed, f.fixed) << int(f.finger);
  }

  // The selected notes start at 150 and 100 and both end up at 100, the earliest selected onset,
  // although the later note is listed first.
  EXPECT_EQ(shape(apply_edit_rules(song, with_ids(EditKind::Align, {2, 1}))),
            (Shape{{0, 60}, {100, 64}, {100, 67}, {4000, 72}}));
  // With nothing selected there is no earliest onset to align to, and the notes stay as they are.
  EXPECT_EQ(shape(apply_edit_rules(song, with_ids(EditKind::Align, {}))), shape(song));
}

// A new note is clamped first and then sorted in: time at least 0, duration at least 50 ms, pitch
// 21 to 108. It gets velocity 80 and no finger.
TEST(EditRules, AddClampsAndSortsTheNewNoteIntoPlace) {
  // The last pitch, 105, lies below the clamped 108, so the first case must place its note after
  // it, at index 3.
  const std::vector<Note> song = {n(0, 60), n(100, 64), n(100, 110 - 5)};
  struct Case {
    int64_t time, duration;
    uint8_t note;
    size_t index;
    Note added;
  } cases[] = {
      {100, 10, 120, 3, Note{100, 50, 108, true, 80, 0, false}},
      {-5, 500, 0, 0, Note{0, 500, 21, true, 80, 0, false}},
      {0, 50, 59, 0, Note{0, 50, 59, true, 80, 0, false}},
  };
  for (const auto& c : cases) {
    EditOp op;
    op.kind = EditKind::Add;
    // An add does not use ids. Filling them shows that notes 0 and 1 are neither replaced nor
    // removed, which the size of 4 confirms.
    op.ids = {0, 1};
    op.time = c.time;
    op.duration = c.duration;
    op.note = c.note;
    op.left = true;
    auto out = apply_edit_rules(song, op);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[c.index], c.added) << c.time;
  }
}

}  // namespace
}  // namespace nv
