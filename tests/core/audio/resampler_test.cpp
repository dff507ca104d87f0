// The sample-rate converter: its settings, lengths and delay, its refusals, and its quality measured
// against a reference converter.
#include "core/audio/resampler.h"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>
#include <soxr.h>

#include "tests/support/audio_fixtures.h"

namespace nv {
namespace {

using namespace nv::testing;

// The chunk is the rate divided by 50 with the fraction dropped, and never less than 64. The pair
// 3249 and 3250 marks where the division takes over: 3249 / 50 gives 64 and 3250 / 50 gives 65,
// while 1 / 50 would give 0 and is lifted to 64.
TEST(ImportChunk, IsOneFiftiethOfTheRateButAtLeast64) {
  struct Case {
    uint32_t rate;
    size_t chunk;
  } cases[] = {{1, 64}, {3249, 64}, {3250, 65}, {8000, 160}, {22050, 441}, {48000, 960}, {96000, 1920}};
  for (const auto& c : cases) EXPECT_EQ(import_chunk_frames(c.rate), c.chunk) << c.rate;
}

TEST(ResampleChannels, OutputLengthIsTheInputDurationAtTheNewRate) {
  struct Case {
    size_t frames;
    uint32_t from, to;
  } cases[] = {
      {48000, 48000, 44100}, {0, 48000, 44100},     {1, 48000, 44100},   {959, 48000, 44100},
      {961, 48000, 44100},   {12345, 22050, 44100}, {1000, 8000, 44100}, {100000, 3000, 44100},
      {777, 96000, 44100},   {66151, 44101, 44100}, {5000, 44100, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} frames {} -> {}", c.frames, c.from, c.to));
    std::vector<std::vector<float>> in(2, std::vector<float>(c.frames, 0.25f));
    auto out = resample_channels(in, c.from, c.to);
    ASSERT_TRUE(out) << error_text(out.error());
    ASSERT_EQ(out->size(), 2u);
    // The division drops the fraction, so 961 frames from 48000 to 44100 give 882 (882.9 before
    // the cut) and a single frame gives none. The 64-bit factor matters because 100000 * 44100 is
    // already past what 32 bits hold.
    size_t expected = c.frames * uint64_t{c.to} / c.from;
    EXPECT_EQ((*out)[0].size(), expected);
    EXPECT_EQ((*out)[1].size(), expected);
    // Past the converter's delay a constant stays that constant, up to the last frame (the tail
    // of a block longer than the chunk is not lost).
    auto probe = ChunkResampler::create(c.from, c.to, import_chunk_frames(c.from), 1, 1);
    ASSERT_TRUE(probe);
    // Twice the delay plus 64 frames passes over the rise from silence at the start. From 48000 to
    // 44100 the delay is 441 frames, so checking begins at frame 946.
    size_t settle = static_cast<size_t>(probe->output_delay()) * 2 + 64;
    // Outputs too short to hold a settled stretch are checked for length alone: 959 input frames
    // give 881, less than the 946 needed. Equal rates are left out of the level check too.
    if (expected > settle + 8 && c.from != c.to) {
      // The upper bound leaves out the last delay + 32 frames. For 48000 input frames to 44100 the
      // checked range is 946 to 43626 of 44100.
      for (size_t i = settle; i + static_cast<size_t>(probe->output_delay()) + 32 < expected; ++i) {
        ASSERT_NEAR((*out)[0][i], 0.25f, 1e-3) << i;
      }
    }
  }
}

// The rates are ordinary ones, so the channels alone can cause each refusal. One frame of
// difference between two channels is enough.
TEST(ResampleChannels, RefusesMissingOrUnequalChannels) {
  EXPECT_EQ(resample_channels({}, 48000, 44100).error().message(), "no audio channels");
  std::vector<std::vector<float>> uneven = {std::vector<float>(100), std::vector<float>(99)};
  EXPECT_EQ(resample_channels(uneven, 48000, 44100).error().message(), "channel lengths differ");
}

// Each row spoils one thing in otherwise ordinary settings, so its message shows which check
// answered. The sub-chunk rows sit just outside both ends: 0, and 961 for a chunk of 960 frames.
// In the last row it is the pair of rates that is refused, not either rate by itself.
TEST(ChunkResampler, RefusesSettingsThatCannotWork) {
  struct Case {
    uint32_t from, to;
    size_t chunk, sub, channels;
    const char* message;
  } cases[] = {
      {0, 44100, 64, 1, 1, "unsupported sample rate 0 Hz"},
      {4000000000u, 44100, 960, 1, 1, "unsupported sample rate 4000000000 Hz"},
      {48000, 0, 960, 1, 1, "unsupported sample rate 0 Hz"},
      {48000, 44100, 960, 1, 0, "unsupported channel count 0"},
      {48000, 44100, 960, 1, 100000, "unsupported channel count 100000"},
      {48000, 44100, 0, 1, 1, "unsupported chunk of 0 frames"},
      {48000, 44100, 960, 0, 1, "unsupported count of 0 sub-chunks"},
      {48000, 44100, 960, 961, 1, "unsupported count of 961 sub-chunks"},
      // One input frame per 44100 output frames: the transform would be millions of frames long.
      {1, 44100, 64, 1, 1, "unsupported conversion from 1 Hz to 44100 Hz"},
  };
  for (const auto& c : cases) {
    auto r = ChunkResampler::create(c.from, c.to, c.chunk, c.sub, c.channels);
    ASSERT_FALSE(r) << c.message;
    // A backward search from position 0 can match only at the start, so this is a prefix test: the
    // message may go on with more detail after the expected words.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
  // The channel count is fixed when the converter is created. This one is made for two and then
  // gets one pointer each way, which process must answer with an error.
  auto r = ChunkResampler::create(48000, 44100, 960, 1, 2);
  ASSERT_TRUE(r);
  std::vector<float> in(960), out(r->max_output_frames());
  const float* ins[] = {in.data()};
  float* outs[] = {out.data()};
  EXPECT_EQ(r->process(ins, outs).error().message(), "expected 2 channels, got 1 in and 1 out");
}

// A block rarely converts to a whole number of frames: 1024 at 48 kHz is 341.33 at 16 kHz, so
// single calls have to differ in length. Only the counts are looked at, which is why silence will
// do as input.
TEST(ChunkResampler, MicrophoneBlocksGiveAVaryingOutputAtTheExactAverageRate) {
  // 1024-frame blocks in two sub-chunks, to 16 kHz, from the usual device rates.
  for (uint32_t rate : {48000u, 44100u, 96000u, 16000u, 8000u}) {
    SCOPED_TRACE(rate);
    auto r = ChunkResampler::create(rate, 16000, 1024, 2, 1);
    ASSERT_TRUE(r) << error_text(r.error());
    std::vector<float> in(1024, 0.0f), out(r->max_output_frames());
    const float* ins[] = {in.data()};
    float* outs[] = {out.data()};
    size_t total = 0, calls = 3000;
    for (size_t i = 0; i < calls; ++i) {
      auto n = r->process(ins, outs);
      ASSERT_TRUE(n);
      ASSERT_LE(*n, r->max_output_frames());
      total += *n;
    }
    double expected = double(calls) * 1024 * 16000 / rate;
    // The total may trail the exact figure, because input can still be waiting inside, but by less
    // than one call's largest output, and it may not run ahead. At 48 kHz the exact figure is
    // 1024000 frames. Over 3000 calls even a small error per call adds up and breaks a bound.
    EXPECT_LE(double(total), expected);
    EXPECT_GT(double(total), expected - double(r->max_output_frames()));
  }
}

// The impulse's place is scaled to the new rate and the delay added. From 48000 to 44100 it goes
// in at 16000, which maps to 14700, and with the delay of 441 the peak belongs at 15141. From 8000
// the mapped place is not a whole frame (2666 becomes 14696.3), hence the tolerance of half a
// frame.
TEST(ChunkResampler, AnImpulseComesOutDelayedByTheReportedDelay) {
  struct Case {
    uint32_t from, to;
  } cases[] = {{48000, 44100}, {44100, 48000}, {22050, 44100}, {8000, 44100}, {96000, 44100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
    size_t at = c.from / 3;  // input frame of the impulse
    std::vector<std::vector<float>> in(1, std::vector<float>(c.from));
    in[0][at] = 1.0f;
    auto out = resample_channels(in, c.from, c.to);
    ASSERT_TRUE(out);
    // resample_channels returns samples only, so the delay comes from a second converter. The
    // comparison holds as long as that one has the same delay as the converter used inside
    // resample_channels; changing the chunk there means changing it here.
    auto probe = ChunkResampler::create(c.from, c.to, import_chunk_frames(c.from), 1, 1);
    double expected = double(at) * c.to / c.from + probe->output_delay();
    auto peak = std::max_element((*out)[0].begin(), (*out)[0].end()) - (*out)[0].begin();
    EXPECT_NEAR(double(peak), expected, 0.5);
  }
  auto forward = ChunkResampler::create(48000, 44100, 960, 1, 1);
  // 960 frames at 48000 become 882 at 44100, and the delay is half of that.
  EXPECT_DOUBLE_EQ(forward->output_delay(), 441.0);
}

// A loud block leaves input and filter tails behind. After the reset, silence must give exact
// zeros, not merely small values, and each call must return as many frames as a new converter
// does; leftover input would shift those counts.
TEST(ChunkResampler, ResetForgetsPendingInputAndTails) {
  auto r = ChunkResampler::create(48000, 16000, 1024, 2, 1);
  ASSERT_TRUE(r);
  std::vector<float> loud(1024, 0.9f), quiet(1024, 0.0f), out(r->max_output_frames());
  float* outs[] = {out.data()};
  const float* l[] = {loud.data()};
  const float* q[] = {quiet.data()};
  ASSERT_TRUE(r->process(l, outs));
  r->reset();
  auto fresh = ChunkResampler::create(48000, 16000, 1024, 2, 1);
  std::vector<float> out2(fresh->max_output_frames());
  float* outs2[] = {out2.data()};
  for (int i = 0; i < 3; ++i) {
    auto a = r->process(q, outs);
    auto b = fresh->process(q, outs2);
    ASSERT_EQ(*a, *b);
    for (size_t k = 0; k < *a; ++k) EXPECT_EQ(out[k], 0.0f);
  }
}

// Round trip through the reference converter at its very high quality.
std::vector<float> soxr_convert(const std::vector<float>& in, double from, double to) {
  // The 16 extra frames are room for rounding; the buffer is cut to the count soxr reports once
  // the call is done.
  std::vector<float> out(static_cast<size_t>(in.size() * to / from) + 16);
  size_t done = 0;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t err = soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done,
                                  nullptr, &quality, nullptr);
  // soxr reports errors as text, and a null pointer means success.
  EXPECT_EQ(err, nullptr) << err;
  out.resize(done);
  return out;
}

TEST(ChunkResampler, RoundTripMatchesTheReferenceConverterWithin80Decibels) {
  constexpr uint32_t kHigh = 48000, kLow = 44100;
  for (double hz : {100.0, 1000.0, 5000.0, 15000.0}) {
    SCOPED_TRACE(hz);
    std::vector<float> x = tone(hz, kHigh, kHigh * 2, 0.5);
    auto down = resample_channels({x}, kHigh, kLow);
    ASSERT_TRUE(down);
    auto up = resample_channels(*down, kLow, kHigh);
    ASSERT_TRUE(up);
    std::vector<float> reference = soxr_convert(soxr_convert(x, kHigh, kLow), kLow, kHigh);

    // Our delay is kept in the output: both conversions' delays, in frames at 48 kHz.
    double delay = ChunkResampler::create(kHigh, kLow, 960, 1, 1)->output_delay() * kHigh / kLow +
                   ChunkResampler::create(kLow, kHigh, 882, 1, 1)->output_delay();
    // The first delay, 441 frames at 44100, is 480 at 48000, and the second adds 480. The sum
    // being a whole number lets the comparison below shift by an index instead of interpolating.
    ASSERT_DOUBLE_EQ(delay, 960.0);
    const auto& ours = (*up)[0];
    double signal = 0, noise = 0;
    // The middle second, clear of both ends' start-up transients.
    for (size_t i = kHigh / 2; i < kHigh * 3 / 2; ++i) {
      double ref = reference[i], got = ours[i + 960];
      signal += ref * ref;
      noise += (got - ref) * (got - ref);
    }
    // 80 dB allows the difference one part in 10^8 of the signal's power, which is 1/10000 of its
    // amplitude.
    double snr_db = 10 * std::log10(signal / noise);
    EXPECT_GE(snr_db, 80.0);
    RecordProperty(fmt::format("snr_db_{}", int(hz)), fmt::format("{:.1f}", snr_db));
  }
}

TEST(ChunkResampler, DownsamplingSuppressesWhatTheLowerRateCannotHold) {
  // A tone above 22.05 kHz would fold back into the audible band; the filter removes it.
  std::vector<float> x = tone(23000, 48000, 48000, 0.5);
  auto down = resample_channels({x}, 48000, 44100);
  ASSERT_TRUE(down);
  double energy = 0;
  const auto& y = (*down)[0];
  // A tenth of a second is skipped at both ends, where the tone's abrupt start and stop would add
  // energy of their own.
  for (size_t i = 4410; i < 39690; ++i) energy += double(y[i]) * y[i];
  double rms = std::sqrt(energy / (39690 - 4410));
  // The level is relative to the input sine, whose RMS is 0.5 / sqrt(2), about 0.354. Left in, the
  // 23 kHz tone would show up at 44100 - 23000 = 21100 Hz; what remains must stay under about
  // 0.0000354 RMS.
  EXPECT_LT(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), -80.0);
}

}  // namespace
}  // namespace nv
