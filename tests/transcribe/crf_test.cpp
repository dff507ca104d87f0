// Semi-Markov decoding on hand-made score arrays: optimality, tie-breaks, one-frame intervals, start
// frames and the events' timing and edge flags.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/crf.h"

namespace nv {
namespace {

// One class's scores in the decoder's layout, every interval at `fill` unless set.
struct Scores {
  size_t T;
  std::vector<float> tri;
  Scores(size_t frames, float fill) : T(frames), tri(frames * (frames + 1) / 2, fill) {}
  void set(size_t b, size_t e, float v) { tri[triangle_row(b, T) + (e - b)] = v; }
  std::vector<FrameInterval> decode(uint64_t start = 0) {
    DecodeScratch scratch;
    return nv::decode_class(tri.data(), T, start, scratch);
  }
};

using Iv = std::vector<FrameInterval>;

TEST(DecodeClass, AllNegativeScoresGiveNothing) {
  Scores s(8, -1.0f);
  DecodeScratch scratch;
  EXPECT_EQ(decode_class(s.tri.data(), 8, 0, scratch), Iv{});
  for (size_t t = 0; t < 8; ++t) {
    EXPECT_EQ(scratch.v[t], 0.0f);
    EXPECT_EQ(scratch.back[t], -1);
  }
}

TEST(DecodeClass, CasesOnSmallArrays) {
  struct Case {
    const char* name;
    std::vector<std::tuple<size_t, size_t, float>> set;  // (b, e, score) over a fill of -1
    Iv want;
  };
  const std::vector<Case> cases = {
      {"one interval", {{1, 4, 2.0f}}, {{1, 4}}},
      {"best of overlapping", {{1, 4, 2.0f}, {2, 5, 3.0f}}, {{2, 5}}},
      {"two beat one longer", {{0, 2, 2.0f}, {2, 5, 2.0f}, {0, 5, 3.0f}}, {{0, 2}, {2, 5}}},
      {"one-frame interval beside a longer one beginning there", {{3, 3, 0.5f}, {3, 6, 1.0f}}, {{3, 3}, {3, 6}}},
      {"one-frame interval alone", {{5, 5, 0.1f}}, {{5, 5}}},
      {"last frame", {{7, 7, 0.1f}}, {{7, 7}}},
      {"tie: no interval wins over an interval of score 0", {{2, 3, 0.0f}}, {}},
      {"tie: shorter interval wins", {{2, 3, 1.0f}, {2, 4, 1.0f}}, {{2, 3}}},
      {"NaN never wins", {{1, 2, std::numeric_limits<float>::quiet_NaN()}, {1, 3, 0.5f}}, {{1, 3}}},
  };
  for (const Case& c : cases) {
    Scores s(8, -1.0f);
    for (auto [b, e, v] : c.set) s.set(b, e, v);
    EXPECT_EQ(s.decode(), c.want) << c.name;
  }
}

// The backward pass written as one plain scan, to check the decoder on random arrays full of ties.
std::vector<FrameInterval> reference_decode(const Scores& s, uint64_t start) {
  const size_t T = s.T;
  auto at = [&](size_t b, size_t e) { return s.tri[triangle_row(b, T) + (e - b)]; };
  auto pos = [](float x) { return x > 0.0f ? x : 0.0f; };
  std::vector<float> V(T);
  std::vector<int64_t> B(T, -1);
  V[T - 1] = pos(at(T - 1, T - 1));
  for (size_t p = T - 1; p-- > 0;) {
    float best = V[p + 1];
    for (size_t e = p + 1; e < T; ++e) {
      if (V[e] + at(p, e) > best) best = V[e] + at(p, e), B[p] = static_cast<int64_t>(e - p - 1);
    }
    V[p] = best + pos(at(p, p));
  }
  std::vector<FrameInterval> out;
  for (size_t t = start; t < T - 1;) {
    if (at(t, t) > 0) out.emplace_back(t, t);
    if (B[t] >= 0) {
      out.emplace_back(t, t + 1 + static_cast<size_t>(B[t]));
      t += 1 + static_cast<size_t>(B[t]);
    } else {
      ++t;
    }
  }
  if (at(T - 1, T - 1) > 0) out.emplace_back(T - 1, T - 1);
  return out;
}

TEST(DecodeClass, AgreesWithAPlainScanOnRandomArraysWithTies) {
  uint32_t state = 7;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (size_t round = 0; round < 200; ++round) {
    const size_t T = 2 + next() % 40;
    Scores s(T, 0.0f);
    for (float& v : s.tri) {
      const uint32_t r = next() % 16;
      v = r == 15 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(static_cast<int>(r % 7) - 4) * 0.5f;
    }
    const uint64_t start = next() % T;
    EXPECT_EQ(s.decode(start), reference_decode(s, start)) << "round " << round << " T " << T;
  }
}

TEST(DecodeClass, StartFrameSkipsEarlierIntervals) {
  Scores s(kFramesPerSegment, -1.0f);
  s.set(300, 400, 5.0f);   // begins before the start frame
  s.set(343, 343, 1.0f);   // one-frame interval before the start frame
  s.set(344, 344, 1.0f);
  s.set(500, 600, 5.0f);
  EXPECT_EQ(s.decode(kFirstStartFrame), (Iv{{344, 344}, {500, 600}}));
  // From frame 0 the early ones are found too; the one-frame interval at 343 falls inside [300, 400].
  EXPECT_EQ(s.decode(0), (Iv{{300, 400}, {500, 600}}));
}

// A transcriber without a session: heads whose layers give velocity 0 and logits 0 unless set.
Transcriber head_only_transcriber(float of_bias_on = 0.0f, float of_bias_off = 0.0f) {
  Transcriber t;
  t.velocity[0] = DenseLayer{std::vector<float>(2 * kHeadInputWidth, 0.0f), {0.0f, 0.0f}, 2, kHeadInputWidth};
  t.velocity[1] = DenseLayer{std::vector<float>(kVelocityClasses * 2, 0.0f), std::vector<float>(kVelocityClasses, 0.0f),
                             kVelocityClasses, 2};
  t.velocity[1].bias[64] = 1.0f;  // velocity 64
  t.of[0] = DenseLayer{std::vector<float>(2 * kHeadInputWidth, 0.0f), {0.0f, 0.0f}, 2, kHeadInputWidth};
  t.of[1] = DenseLayer{std::vector<float>(kOfOutputs * 2, 0.0f), {0.0f, 0.0f, of_bias_on, of_bias_off}, kOfOutputs, 2};
  return t;
}

// Network outputs of T = 691 frames, all scores negative, with intervals of one class set.
NetworkOutputs outputs_with(size_t cls, const std::vector<FrameInterval>& intervals) {
  const size_t T = kFramesPerSegment;
  NetworkOutputs out;
  out.frames = T;
  out.scores.assign(kEventClasses * out.triangle(), -1.0f);
  out.ctx.assign(kEventClasses * T * kContextWidth, 0.0f);
  for (auto [b, e] : intervals) out.scores[cls * out.triangle() + triangle_row(b, T) + (e - b)] = 4.0f;
  return out;
}

TEST(DecodeSegment, EventsTimesFlagsAndNextStartFrames) {
  Transcriber t = head_only_transcriber();
  const size_t kKey = 2 + (69 - 21);  // A4
  NetworkOutputs out = outputs_with(kKey, {{400, 450}, {600, 690}});
  std::array<uint64_t, kEventClasses> start;
  start.fill(kFirstStartFrame);
  const uint64_t s = 2 * kSegmentHopSamples;
  auto events = decode_segment(out, t, s, start);
  ASSERT_EQ(events.size(), 2u);
  const double shift = static_cast<double>(s) / 44100.0 - 8.0;
  EXPECT_DOUBLE_EQ(events[0].onset, shift + 400 * kFrameSeconds);
  EXPECT_DOUBLE_EQ(events[0].offset, shift + 450 * kFrameSeconds);
  EXPECT_EQ(events[0].cls, 69);
  EXPECT_EQ(events[0].velocity, 64);
  EXPECT_TRUE(events[0].onset_real);
  EXPECT_TRUE(events[0].offset_real);
  // Ending at frame 690 with a non-positive logit: the interval may go on in the next segment.
  EXPECT_FALSE(events[1].offset_real);
  // The next segment resumes after the last interval that really ended (450 - 345); the others at 0.
  EXPECT_EQ(start[kKey], 105u);
  EXPECT_EQ(start[0], 0u);
}

TEST(DecodeSegment, EdgeFramesFollowTheLogitsAndFirstSegmentClampsToZero) {
  for (float logit : {-1.0f, 1.0f}) {
    Transcriber t = head_only_transcriber(logit, logit);
    NetworkOutputs out = outputs_with(0, {{0, 689}});  // sustain pedal, begins at frame 0
    std::array<uint64_t, kEventClasses> start{};
    auto events = decode_segment(out, t, 0, start);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cls, -64);
    EXPECT_EQ(events[0].onset_real, logit > 0);
    EXPECT_EQ(events[0].offset_real, logit > 0);
    EXPECT_EQ(events[0].onset, 0.0);  // frame 0 of the first segment lies 8 s before the audio
    EXPECT_DOUBLE_EQ(events[0].offset, std::max(689 * kFrameSeconds - 8.0, 0.0));
    EXPECT_EQ(start[0], logit > 0 ? 689u - 345u : 0u);
  }
}

TEST(DecodeSegment, NextEndUpTo344GivesStartZero) {
  Transcriber t = head_only_transcriber();
  NetworkOutputs out = outputs_with(5, {{100, 344}});
  for (auto [cls, end] : {std::pair<size_t, size_t>{6, 345}, {7, 346}}) {
    out.scores[cls * out.triangle() + triangle_row(100, out.frames) + (end - 100)] = 4.0f;
  }
  std::array<uint64_t, kEventClasses> start{};
  decode_segment(out, t, kSegmentHopSamples, start);
  EXPECT_EQ(start[5], 0u);
  EXPECT_EQ(start[6], 0u);
  EXPECT_EQ(start[7], 1u);
}

TEST(PackOutputs, ReadsTheNetworksFlatLayout) {
  const size_t T = 5;
  std::vector<float> s(T * T * kEventClasses), ctx(kEventClasses * T * kContextWidth);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  NetworkOutputs out;
  pack_outputs(s, ctx, T, out);
  for (size_t c : {size_t{0}, size_t{47}, size_t{89}}) {
    for (size_t b = 0; b < T; ++b) {
      for (size_t e = b; e < T; ++e) {
        EXPECT_EQ(out.class_scores(c)[triangle_row(b, T) + (e - b)], s[(e * T + b) * kEventClasses + c]);
      }
    }
  }
}

TEST(EventOrder, OnsetThenOffsetThenClassWithNegativeZeroFirst) {
  TranscriptionEvent a{-0.0, 1.0, 60}, b{0.0, 1.0, 50}, c{0.0, 0.5, 70}, d{0.0, 0.5, 71};
  EXPECT_TRUE(event_before(a, b));
  EXPECT_TRUE(event_before(c, b));
  EXPECT_TRUE(event_before(c, d));
  EXPECT_FALSE(event_before(d, c));
}

}  // namespace
}  // namespace nv
