// The streaming model against small probe networks whose key states are written into the audio: the
// step count, reset on the first step after a load, a reset or a failure, the per-key rule, and the
// errors of a wrong network.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/streaming.h"

namespace nv {
namespace {

std::filesystem::path net(const char* name) {
  return std::filesystem::path(NORVANE_BUILD_DIR) / "tests" / "models" / name;
}

StreamingModel probe() {
  auto m = StreamingModel::load(net("streaming_probe.onnx"));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return std::move(*m);
}

// One 512-sample step for the probe: key states for notes 21.. and the signal flag.
std::vector<float> step(std::vector<float> keys, bool active = true) {
  std::vector<float> s(kStreamingStepSamples, 0.0f);
  std::copy(keys.begin(), keys.end(), s.begin());
  s[88] = active ? 1.0f : 0.0f;
  return s;
}

using Ev = std::vector<NoteEvent>;
constexpr NoteEvent on(uint8_t n) { return {NoteEvent::Onset, n}; }
constexpr NoteEvent off(uint8_t n) { return {NoteEvent::Release, n}; }
// The probe's last key (note 108) reads 3 on a step that starts from reset and 0 otherwise.
constexpr uint8_t kResetNote = 108;

TEST(StreamingModel, RunsOneStepPer512SamplesAndResetsOnlyFirst) {
  StreamingModel m = probe();
  std::vector<float> few(511, 0.0f);
  few[88] = 1.0f;
  EXPECT_EQ(*streaming_step(m, few), Ev{});  // nothing run
  EXPECT_EQ(*streaming_step(m, std::vector<float>(1, 0.0f)), Ev{on(kResetNote)});

  StreamingModel fresh = probe();
  std::vector<float> three;
  for (int i = 0; i < 3; ++i) {
    auto s = step({});
    three.insert(three.end(), s.begin(), s.end());
  }
  // Reset on the first step only: its onset, then the release on the second.
  EXPECT_EQ(*streaming_step(fresh, three), (Ev{on(kResetNote), off(kResetNote)}));

  fresh.reset();
  EXPECT_EQ(*streaming_step(fresh, step({})), Ev{on(kResetNote)});
}

TEST(StreamingModel, KeyRule) {
  struct Case {
    std::vector<float> keys;
    bool active;
    Ev events;
    int64_t stored;  // key 0's state afterwards
  };
  // One key walked through its states; each row continues from the previous.
  const std::vector<Case> walk = {
      {{3}, true, {on(21)}, 3},   {{3}, true, {}, 3},       {{4}, true, {on(21)}, 4}, {{4}, true, {}, 4},
      {{1}, true, {off(21)}, 1},  {{7}, true, {on(21)}, 4}, {{7}, true, {}, 4},       {{-2}, true, {off(21)}, 0},
      {{2}, true, {}, 2},         {{3}, true, {on(21)}, 3}, {{3}, false, {off(21)}, 0}, {{4}, true, {on(21)}, 4},
  };
  StreamingModel m = probe();
  ASSERT_EQ(*streaming_step(m, step({}, false)), Ev{});  // the reset step, silent
  for (size_t i = 0; i < walk.size(); ++i) {
    auto got = streaming_step(m, step(walk[i].keys, walk[i].active));
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, walk[i].events) << "row " << i;
    EXPECT_EQ(m.key_states()[0], walk[i].stored) << "row " << i;
  }

  // Silence releases every key at 2 or more, in key order, and clears them all.
  StreamingModel many = probe();
  ASSERT_EQ(streaming_step(many, step({2, 3, 4, 1, 0, 3}, true))->size(), 4u);  // onsets 22, 23, 26 and 108
  EXPECT_EQ(*streaming_step(many, step({}, false)), (Ev{off(21), off(22), off(23), off(26), off(kResetNote)}));
  for (int64_t k : many.key_states()) EXPECT_EQ(k, 0);
}

TEST(StreamingModel, WrongNetworksFailTheStep) {
  auto keys87 = StreamingModel::load(net("streaming_87_keys.onnx"));
  ASSERT_TRUE(keys87.has_value());
  auto bad = streaming_step(*keys87, step({}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (TranscribeError{TranscribeErrorKind::Prediction, "previous_output has 87 keys"}));

  auto silent = StreamingModel::load(net("streaming_no_signal.onnx"));
  ASSERT_TRUE(silent.has_value());
  auto missing = streaming_step(*silent, step({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "prediction failed: output signal_active missing");

  const auto absent = net("no_such_streaming.onnx");
  auto none = StreamingModel::load(absent);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "model load failed: " + absent.string() + ": File at `" + absent.string() + "` does not exist");
}

}  // namespace
}  // namespace nv
