// The hand model: chord groups, window features, windows and averaging, broken model files, the hand
// split on a small two-hand piece, and the shipped model's finger preferences.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/score/fingering.h"
#include "app/score/hands.h"
#include "app/score/score_analysis.h"
#include "tests/support/note_builder.h"

namespace nv {
namespace {

const std::filesystem::path kBuild = NORVANE_BUILD_DIR;
const std::filesystem::path kModel = kBuild / "share/norvane/models/hands.onnx";

// The notes here last 200 ms unless a case says otherwise.
constexpr testing::NoteBuilder n = testing::NoteBuilder{}.lasting(200);

std::shared_ptr<HandModel> model() {
  auto m = HandModel::load(kModel);
  EXPECT_TRUE(m) << (m ? "" : error_text(m.error()));
  return m ? *m : nullptr;
}

TEST(GroupChords, OnsetsWithinThirtyMsOfTheFirst) {
  using Groups = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(group_chords({n(0, 60), n(20, 64), n(40, 67)}), (Groups{{0, 2}, {2, 3}}));
  EXPECT_EQ(group_chords({n(0, 60), n(30, 64), n(31, 67)}), (Groups{{0, 2}, {2, 3}}));
  EXPECT_EQ(group_chords({}), Groups{});
}

TEST(HandFeatures, LoneNoteAndChordRanks) {
  auto one = hand_window_input({n(500, 60).lasting(99)}, 0, 1);
  ASSERT_EQ(one.feat.size(), 11u);
  EXPECT_EQ(one.pitch, (std::vector<int64_t>{39}));
  EXPECT_FLOAT_EQ(one.feat[0], 0);
  EXPECT_FLOAT_EQ(one.feat[3], std::log(100.0f) * 0.125f);
  EXPECT_FLOAT_EQ(one.feat[4], 1);
  EXPECT_FLOAT_EQ(one.feat[5], 1);
  EXPECT_FLOAT_EQ(one.feat[6], 0);  // ln(1)
  EXPECT_FLOAT_EQ(one.feat[8], 0.5);

  // A window from the middle of a list: times are taken from the window's own first note.
  std::vector<Note> notes = {n(0, 40), n(1000, 48), n(1010, 60), n(1010, 60), n(1020, 72), n(2000, 50)};
  auto w = hand_window_input(notes, 1, 6);
  ASSERT_EQ(w.feat.size(), 55u);
  auto f = [&](size_t note, size_t k) { return w.feat[note * 11 + k]; };
  EXPECT_FLOAT_EQ(f(0, 0), 0);
  EXPECT_FLOAT_EQ(f(4, 0), 1.0f);
  EXPECT_FLOAT_EQ(f(1, 1), std::log(11.0f) / 6);
  EXPECT_FLOAT_EQ(f(3, 2), std::log(981.0f) / 6);
  EXPECT_FLOAT_EQ(f(3, 5), 0);
  EXPECT_FLOAT_EQ(f(0, 6), std::log(4.0f) / 3);
  EXPECT_FLOAT_EQ(f(0, 7), 1.0f);
  // Ranks: 48 is 0 of 3, both 60s the rank of the first 60, 72 the top.
  EXPECT_FLOAT_EQ(f(0, 8), 0);
  EXPECT_FLOAT_EQ(f(1, 8), 1.0f / 3);
  EXPECT_FLOAT_EQ(f(2, 8), 1.0f / 3);
  EXPECT_FLOAT_EQ(f(3, 8), 1);
  EXPECT_FLOAT_EQ(f(1, 9), 0.5);
  EXPECT_FLOAT_EQ(f(1, 10), 0.5);
}

TEST(HandModelRun, WindowsOverlapAndSharedNotesAreAveraged) {
  auto m = model();
  ASSERT_TRUE(m);
  std::vector<Note> notes;
  for (int i = 0; i < 257; ++i) notes.push_back(n(i * 97, uint8_t(36 + (i * 7) % 50)));
  auto all = hand_model_infer(*m, notes);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 257u);
  // The two windows are 0..255 and 128..256; a list of exactly 256 notes is one window.
  auto first = hand_model_infer(*m, std::vector<Note>(notes.begin(), notes.begin() + 256));
  auto second = hand_model_infer(*m, std::vector<Note>(notes.begin() + 128, notes.end()));
  ASSERT_TRUE(first && second);
  for (size_t j = 0; j < 10; ++j) {
    EXPECT_FLOAT_EQ((*all)[5][j], (*first)[5][j]);
    EXPECT_FLOAT_EQ((*all)[200][j], ((*first)[200][j] + (*second)[72][j]) / 2);
    EXPECT_FLOAT_EQ((*all)[256][j], (*second)[128][j]);
  }
  auto none = hand_model_infer(*m, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(HandModelRun, BrokenModelsFailWithTheirCause) {
  auto missing = HandModel::load(kBuild / "testdata/none.onnx");
  ASSERT_FALSE(missing);
  auto p = (kBuild / "testdata/none.onnx").string();
  EXPECT_EQ(error_text(missing.error()), "hand model " + p + ": File at `" + p + "` does not exist");

  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"hands-no-logits.onnx", "hand model: no logits"},
      {"hands-short-rows.onnx", "hand model: 9 logits for 1 notes instead of 10"},
      {"hands-int-logits.onnx", "hand model: logits of element type 7 instead of float"},
  };
  for (const auto& c : cases) {
    auto m = HandModel::load(kBuild / "testdata" / c.file);
    ASSERT_TRUE(m) << c.file;
    auto rows = hand_model_infer(**m, {n(0, 60)});
    ASSERT_FALSE(rows) << c.file;
    EXPECT_EQ(error_text(rows.error()), c.message);
    // An analysis with the broken model fails with the model's error.
    auto out = analyze_notes({n(0, 60)}, {}, m->get());
    ASSERT_FALSE(out);
    EXPECT_EQ(error_text(out.error()), c.message);
  }
}

// Eight bars of a left-hand broken-chord accompaniment under a right-hand melody with chords.
std::vector<Note> two_hand_piece() {
  std::vector<Note> notes;
  const int bass[4][3] = {{36, 43, 52}, {41, 48, 57}, {43, 50, 59}, {36, 43, 52}};
  const int tune[] = {72, 74, 76, 77, 79, 77, 76, 74, 72, 71, 72, 74, 76, 74, 72, 67};
  for (int bar = 0; bar < 8; ++bar) {
    for (int beat = 0; beat < 8; ++beat) {
      Note x = n(bar * 2000 + beat * 250, uint8_t(bass[bar % 4][beat % 3])).lasting(240);
      x.left = true;
      notes.push_back(x);
    }
    for (int half = 0; half < 2; ++half) {
      int64_t t = bar * 2000 + half * 1000;
      int top = tune[(bar * 2 + half) % 16];
      notes.push_back(n(t, uint8_t(top)).lasting(900));
      if (half == 0) notes.push_back(n(t, uint8_t(top - 4)).lasting(900));
    }
  }
  sort_notes(notes);
  return notes;
}

TEST(HandModelRun, SeparatesAPlainTwoHandPieceAndFingersIt) {
  auto m = model();
  ASSERT_TRUE(m);
  auto truth = two_hand_piece();
  auto out = analyze_notes(truth, {}, m.get());
  ASSERT_TRUE(out) << error_text(out.error());
  ASSERT_EQ(out->notes.size(), truth.size());
  for (size_t i = 0; i < truth.size(); ++i) {
    const Note& got = out->notes[i];
    EXPECT_EQ(got.time - out->offset_ms, truth[i].time);
    EXPECT_EQ(got.note, truth[i].note);
    EXPECT_EQ(got.left, truth[i].left) << "note " << i << " pitch " << int(got.note) << " at " << truth[i].time;
    EXPECT_GE(got.finger, 1);
    EXPECT_LE(got.finger, 5);
  }
}

// The shipped model is trained for the hand only; within each hand it must keep the designed model's finger
// preferences, which is all the fingering search reads.
TEST(HandModelRun, ShippedModelKeepsTheDesignedFingerShapes) {
  auto shipped = model();
  auto designed = HandModel::load(kBuild / "testdata/hands-designed.onnx");
  ASSERT_TRUE(shipped && designed);
  auto notes = two_hand_piece();
  auto a = hand_model_infer(*shipped, notes);
  auto b = hand_model_infer(**designed, notes);
  ASSERT_TRUE(a && b);
  auto within_hand = [](const HandRow& row, size_t base, size_t f) {
    float m = row[base];
    for (size_t k = 1; k < 5; ++k) m = std::max(m, row[base + k]);
    float sum = 0;
    for (size_t k = 0; k < 5; ++k) sum += std::exp(row[base + k] - m);
    return row[base + f] - m - std::log(sum);
  };
  for (size_t i = 0; i < notes.size(); ++i)
    for (size_t base : {0u, 5u})
      for (size_t f = 0; f < 5; ++f)
        EXPECT_NEAR(within_hand((*a)[i], base, f), within_hand((*b)[i], base, f), 1e-4) << "note " << i;
}

TEST(HandModelRun, ConcurrentCallersShareOneSession) {
  auto m = model();
  ASSERT_TRUE(m);
  auto notes = two_hand_piece();
  auto alone = hand_model_infer(*m, notes);
  ASSERT_TRUE(alone);
  std::vector<Result<std::vector<HandRow>>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = hand_model_infer(*m, notes); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *alone);
  }
}

}  // namespace
}  // namespace nv
