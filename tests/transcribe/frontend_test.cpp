// The spectral front end against a direct computation in double precision on a few bins, and its exact
// zeros for silence.
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/frontend.h"

namespace nv {
namespace {

// Builds a Transcriber with hand-made tables, runs the front end on generated stereo audio and
// compares chosen features with a slow reference written out from the definition. The tables keep
// the reference cheap, since each used band depends on a single FFT bin and a plain sum over one
// frame replaces a transform. Both sides read the same window table, and the audio is
// deterministic, so a mismatch is repeatable. The remaining tests cover silence, tables of the
// wrong size and the channel that carries feature blocks between two sides.
constexpr size_t kUsedBands = 12;
size_t band_bin(size_t m) { return 3 * m + 1; }  // band m reads FFT bin 3m + 1 only (weight m + 1)

// Tables that make every band one known bin, and six differently scaled Hann windows.
Transcriber small_tables() {
  Transcriber t;
  t.windows.resize(kWindowValues);
  for (size_t w = 0; w < kAnalysisWindows; ++w) {
    for (size_t l = 0; l < kFrameLengthSamples; ++l) {
      // Window w is scaled by 1 + 0.25w, from 1 for window 0 to 2.25 for window 5, so mixing up
      // window indices changes the power.
      t.windows[w * kFrameLengthSamples + l] =
          static_cast<float>((1.0 + 0.25 * static_cast<double>(w)) * 0.5 * (1 - std::cos(2 * std::numbers::pi * l / 4096.0)));
    }
  }
  t.mel_fbank.assign(kMelFbankValues, 0.0f);
  // The filterbank is stored bin by bin, with the bands adjacent: band 11 has its only weight, 12,
  // in the row of bin 34.
  for (size_t m = 0; m < kUsedBands; ++m) t.mel_fbank[band_bin(m) * kMelBands + m] = static_cast<float>(m + 1);
  return t;
}

std::vector<std::vector<float>> stereo_noise(size_t n) {
  std::vector<std::vector<float>> ch(2, std::vector<float>(n));
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    for (auto& c : ch) {
      state = state * 1664525u + 1013904223u;
      // The noise part lies in [0, 0.5), so the signal has a clearly positive mean and a missing
      // mean subtraction would show.
      c[i] = static_cast<float>(static_cast<int32_t>(state >> 8) % 20000) / 40000.0f + 0.3f * std::sin(0.05f * static_cast<float>(i));
    }
  }
  ch[1][0] += 0.5f;  // the channels differ
  return ch;
}

// The feature of (frame j, band m, window w) computed directly, for a segment starting at s.
double reference_feature(const Transcriber& t, const std::vector<std::vector<float>>& x, uint64_t s, size_t j, size_t m,
                         size_t w) {
  const size_t C = x.size();
  const int64_t n = static_cast<int64_t>(x[0].size());
  auto sample = [&](size_t c, int64_t k) -> double {  // window index k
    if (k < 0 || k >= static_cast<int64_t>(kSegmentWindowSamples)) return 0.0;
    // Both operands are made signed first, because in the first segment the lead reaches before
    // the audio and an unsigned difference would wrap.
    int64_t i = static_cast<int64_t>(s) - static_cast<int64_t>(kSegmentLeadSamples) + k;
    return (i >= 0 && i < n) ? x[c][static_cast<size_t>(i)] : 0.0;
  };
  double sum = 0, sumsq = 0;
  for (size_t c = 0; c < C; ++c) {
    // The statistics run over framed samples, not the raw audio: with a hop of 1024 and frames of
    // 4096, an inner sample counts four times.
    for (size_t jj = 0; jj < kFramesPerSegment; ++jj) {
      for (size_t l = 0; l < kFrameLengthSamples; ++l) {
        double v = sample(c, static_cast<int64_t>(jj * 1024 + l) - 2048);
        sum += v, sumsq += v * v;
      }
    }
  }
  const double N = static_cast<double>(C * kFramesPerSegment * kFrameLengthSamples);
  // Rounding can push the variance of near-constant input slightly below zero, hence the max; the
  // 1e-8 keeps silence from dividing by zero.
  const double mean = sum / N, inv = 1.0 / (std::sqrt(std::max((sumsq - sum * (sum / N)) / (N - 1), 0.0)) + 1e-8);
  const size_t bin = band_bin(m);
  double power = 0;
  for (size_t c = 0; c < C; ++c) {
    std::complex<double> acc = 0;
    for (size_t l = 0; l < kFrameLengthSamples; ++l) {
      double v = (sample(c, static_cast<int64_t>(j * 1024 + l) - 2048) - mean) * inv * t.windows[w * 4096 + l];
      acc += v * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(bin * l) / 4096.0);
    }
    // Powers are averaged after the transform, so channels in opposite phase do not cancel.
    power += std::norm(acc) / 4096.0 / static_cast<double>(C);
  }
  const double mel = power * static_cast<double>(m + 1);
  // 11.512925 is -ln(1e-5), so zero energy maps to 0 and a mel energy of 1 to about 1.
  return (std::log(mel + 1e-5) + 11.512925) / 11.512925;
}

TEST(FrontEnd, MatchesADirectComputationWithStereoPowersAveraged) {
  Transcriber t = small_tables();
  auto tools = prepare_front_end(t);
  ASSERT_TRUE(tools);
  const auto x = stereo_noise(60000);
  const uint64_t s = 0;  // first segment: frames 343 and on reach the audio
  const auto block = compute_features(*tools, x, x[0].size(), s);
  ASSERT_EQ(block.size(), kFramesPerSegment * kFeaturesPerFrame);
  // Frame 342 ends at window index 342 * 1024 + 2047 = 352255, still in the lead. Its samples are
  // all -mean * inv after normalisation, which the Hann window leaks into bin 1, so band 0 is not
  // trivial there.
  for (size_t j : {size_t{342}, size_t{343}, size_t{350}, size_t{400}}) {
    for (size_t m : {size_t{0}, size_t{1}, size_t{7}, size_t{11}}) {
      for (size_t w : {size_t{0}, size_t{1}, size_t{5}}) {
        const double want = reference_feature(t, x, s, j, m, w);
        EXPECT_NEAR(block[j * kFeaturesPerFrame + m * kAnalysisWindows + w], want, 2e-4 * std::max(1.0, std::abs(want)))
            << "frame " << j << " band " << m << " window " << w;
      }
    }
  }
  // Bands without filter weights have zero energy, which maps to exactly 0.
  EXPECT_EQ(block[400 * kFeaturesPerFrame + 100 * kAnalysisWindows + 3], 0.0f);
}

TEST(FrontEnd, SilenceAndEmptyAudioGiveExactZeros) {
  Transcriber t = small_tables();
  auto tools = prepare_front_end(t);
  ASSERT_TRUE(tools);
  const std::vector<std::vector<float>> silent(2, std::vector<float>(100000, 0.0f));
  for (uint64_t s : {uint64_t{0}, kSegmentHopSamples}) {
    for (uint64_t n : {uint64_t{0}, uint64_t{100000}}) {
      const auto block = compute_features(*tools, silent, n, s);
      size_t nonzero = 0;
      // NaN also compares unequal to zero, so it is counted as a failure.
      for (float v : block) nonzero += v != 0.0f;
      EXPECT_EQ(nonzero, 0u) << "start " << s << " n " << n;
    }
  }
}

TEST(FrontEnd, ShortTablesAreRefused) {
  Transcriber t = small_tables();
  t.windows.resize(100);
  auto tools = prepare_front_end(t);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().kind(), TranscribeErrorKind::InvalidInput);
}

TEST(FeatureChannel, HoldsOneBlockAndStopsEitherSide) {
  FeatureChannel ch;
  // Everything runs on one thread, so this send has to return before anyone receives.
  EXPECT_TRUE(ch.send({1.0f}));
  ch.close_sender();
  auto got = ch.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<float>{1.0f});
  EXPECT_FALSE(ch.receive());  // closed and empty

  FeatureChannel gone;
  gone.close_receiver();
  EXPECT_FALSE(gone.send({1.0f}));
}

}  // namespace
}  // namespace nv
