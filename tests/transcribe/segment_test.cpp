// The segment loop with the small designed model (deterministic, no training): a sine at A4 becomes
// exactly one note, silence none; and the stitching of events across segments.
#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/segment.h"

namespace nv {
namespace {

std::shared_ptr<Transcriber> generated_model() {
  static std::shared_ptr<Transcriber> model = [] {
    auto t = load_transcriber(std::filesystem::path(NORVANE_BUILD_DIR) / "models" / "designed");
    EXPECT_TRUE(t) << t.error().display();
    return t ? *t : nullptr;
  }();
  return model;
}

TEST(TranscribeChannels, SineAtA4BecomesOneNote) {
  auto model = generated_model();
  ASSERT_TRUE(model);
  std::vector<float> x(3 * kWorkingRateHz, 0.0f);
  for (size_t i = kWorkingRateHz; i < 2 * kWorkingRateHz; ++i) {
    x[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / kWorkingRateHz));
  }
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto events = transcribe_channels(*model, std::vector<std::vector<float>>{x},
                                    [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(events) << events.error().display();
  ASSERT_EQ(events->size(), 1u);
  const TranscriptionEvent& ev = (*events)[0];
  EXPECT_EQ(ev.cls, 69);
  EXPECT_NEAR(ev.onset, 1.0, 0.025);
  EXPECT_GT(ev.offset, 1.5);
  EXPECT_TRUE(ev.onset_real);
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST(TranscribeChannels, SilenceAndEmptyAudioGiveNoEvents) {
  auto model = generated_model();
  ASSERT_TRUE(model);
  for (size_t n : {size_t{0}, size_t{2 * kWorkingRateHz}}) {
    uint64_t segments = 0;
    auto events = transcribe_channels(*model, std::vector<std::vector<float>>(2, std::vector<float>(n, 0.0f)),
                                      [&](uint64_t, uint64_t total) { segments = total; });
    ASSERT_TRUE(events) << events.error().display();
    EXPECT_TRUE(events->empty()) << n;
    EXPECT_EQ(segments, segment_count(n));
  }
  EXPECT_EQ(segment_count(0), 2u);
  EXPECT_EQ(segment_count(176400), 3u);
}

TEST(TranscribeChannels, BadChannels) {
  auto model = generated_model();
  ASSERT_TRUE(model);
  auto r = transcribe_channels(*model, std::vector<std::vector<float>>{{0.0f, 0.0f}, {0.0f}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bad input: channel lengths differ");
  r = transcribe_channels(*model, std::vector<std::vector<float>>{}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TranscribeErrorKind::InvalidInput);
}

TranscriptionEvent ev(double on, double off, int32_t cls, bool on_real, bool off_real, uint8_t vel = 50) {
  return {on, off, cls, vel, on_real, off_real};
}

TEST(StitchEvents, ContinuationsExtendAndRealOnsetsReplace) {
  EventMap map;
  stitch_events(map, std::vector{ev(1.0, 9.0, 60, true, false, 70), ev(2.0, 3.0, 64, true, true)});
  // Next segment: the held note goes on (onset not real), a new 64 overlaps its predecessor with a real
  // onset, and a continuation without a predecessor is dropped.
  stitch_events(map, std::vector{ev(0.5, 0.9, 48, false, true), ev(2.5, 4.0, 64, true, true, 90),
                                 ev(8.5, 10.0, 60, false, true, 20)});
  ASSERT_EQ(map[60].size(), 1u);
  EXPECT_EQ(map[60][0], ev(1.0, 10.0, 60, true, true, 70));
  ASSERT_EQ(map[64].size(), 1u);
  EXPECT_EQ(map[64][0], ev(2.5, 4.0, 64, true, true, 90));
  EXPECT_TRUE(map[48].empty());
}

TEST(JoinEvents, CutsOverlapsWithinAClass) {
  EventMap map;
  map[60] = {ev(1.0, 3.0, 60, true, true), ev(2.0, 4.0, 60, true, true)};
  map[-64] = {ev(0.5, 5.0, -64, true, true)};
  map[62] = {ev(1.0, 2.0, 62, true, true), ev(1.0, 1.5, 62, true, true)};
  auto all = join_events(map);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], ev(0.5, 5.0, -64, true, true));
  EXPECT_EQ(all[1], ev(1.0, 1.0, 62, true, true));  // equal onsets: the shorter comes first and is cut to nothing
  EXPECT_EQ(all[2], ev(1.0, 2.0, 60, true, true));  // cut at the next onset of its class; equal times: class order
  EXPECT_EQ(all[3], ev(1.0, 2.0, 62, true, true));
  EXPECT_EQ(all[4], ev(2.0, 4.0, 60, true, true));
}

}  // namespace
}  // namespace nv
