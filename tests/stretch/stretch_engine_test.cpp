// The time-stretch engine through its C interface: sizes, latencies, stream decisions, stereo lock,
// silence, reproducible jitter, and pitch and level of a tone.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "stretch/qnv_stretch.h"
#include "stretch/stretch_engine.h"
#include "tools/nv-stretch/stretch_run.h"

namespace nv::stretch {
namespace {

// Runs the engine through its C calls and then reads its fields directly, because choices such as
// moved, jump and time_factor can't be told from the audio alone. Tests build fresh engines
// through make_engine, which seeds the jitter before any block runs, so they share no engine
// state. Input comes from tone and busy_signal, and is either fed to qnv_stretch_process by hand,
// after a seek where the test needs one, or sent whole through stretch_signal. Two tests skip the
// audio path and call spectral_step on bins in a known state.
struct EngineDeleter {
  void operator()(qnv_stretch* e) const { qnv_stretch_destroy(e); }
};
using EnginePtr = std::unique_ptr<qnv_stretch, EngineDeleter>;

// The seed is set right after creation, so stretch factors above 2, which draw random numbers,
// give the same output on each run. A refused size gives an empty pointer, hence the check before
// seeding.
EnginePtr make_engine(int channels, float rate, uint32_t seed = 12345) {
  EnginePtr e(qnv_stretch_create(channels, rate));
  if (e) e->seed_random_for_tests(seed);
  return e;
}

std::vector<float> tone(std::size_t frames, double hz, double rate, float amplitude) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// Tone plus noise: every bin has something in it.
std::vector<float> busy_signal(std::size_t frames, double rate) {
  auto v = tone(frames, 440.0, rate, 0.3f);
  // The generator is local with a fixed seed, so equal arguments return equal samples.
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (float& x : v) x += noise(gen);
  return v;
}

TEST(StretchEngine, SizesAndLatenciesFollowTheSampleRate) {
  struct Case {
    float rate;
    uint64_t block, interval, fft_size, bins;
    int in_latency, out_latency;
  };
  // The expected sizes are 0.12 s and 0.03 s of samples: at 44100 Hz that is 5292 and 1323. Each
  // latency is half a block, 2646 there. The transform is longer than the block, with half as many
  // bins as points.
  for (const Case& c : std::vector<Case>{{48000.0f, 5760, 1440, 6144, 3072, 2880, 2880},
                                         {44100.0f, 5292, 1323, 6144, 3072, 2646, 2646},
                                         {96000.0f, 11520, 2880, 12288, 6144, 5760, 5760}}) {
    auto e = make_engine(2, c.rate);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->stft.block, c.block);
    EXPECT_EQ(e->stft.interval, c.interval);
    EXPECT_EQ(e->stft.fft_size, c.fft_size);
    EXPECT_EQ(e->stft.bins, c.bins);
    EXPECT_EQ(e->stft.history_length, c.block + c.interval + 1);
    EXPECT_EQ(qnv_stretch_input_latency(e.get()), c.in_latency);
    EXPECT_EQ(qnv_stretch_output_latency(e.get()), c.out_latency);
    // Reset: read position one interval on, window sums pre-loaded at a tenth.
    EXPECT_EQ(e->stft.output_read_pos, c.interval);
    EXPECT_EQ(e->stft.input_write_pos, c.block);
  }
}

TEST(StretchEngine, CreateRejectsWhatItCannotRunAndNullIsHarmless) {
  EXPECT_EQ(qnv_stretch_create(0, 48000.0f), nullptr);
  EXPECT_EQ(qnv_stretch_create(2, 20.0f), nullptr);  // hop of 0 samples
  EXPECT_EQ(qnv_stretch_create(2, std::nanf("")), nullptr);
  // Counts and rates no audio has, which would size buffers of gigabytes.
  EXPECT_EQ(qnv_stretch_create(65535, 48000.0f), nullptr);
  EXPECT_EQ(qnv_stretch_create(1, 800e6f), nullptr);
  // The refusals above must not reach sizes that are still supported: 32 channels at 384000 Hz
  // have to succeed.
  EnginePtr widest(qnv_stretch_create(32, 384000.0f));
  EXPECT_NE(widest, nullptr);
  qnv_stretch_destroy(nullptr);
  qnv_stretch_reset(nullptr);
  EXPECT_EQ(qnv_stretch_input_latency(nullptr), 0);
  qnv_stretch_process(nullptr, nullptr, 0, nullptr, 0);
}

TEST(StretchEngine, BlockDecisionsAfterCreateSeekAndSteadyPlay) {
  const std::size_t interval = 1440;
  auto input = busy_signal(4 * interval, 48000.0);
  std::vector<float> out(4 * interval);
  const float* in_ptr[1] = {input.data()};
  float* out_ptr[1] = {out.data()};

  {  // Without a seek the first block sees d = 1: it moves and jumps, with the widest factor.
    auto e = make_engine(1, 48000.0f);
    qnv_stretch_process(e.get(), in_ptr, 512, out_ptr, 512);
    EXPECT_TRUE(e->moved);
    EXPECT_TRUE(e->jump);
    EXPECT_EQ(e->time_factor, 1440.0f);
    // The index is counted back from the end of the input just taken: a block at its start stands
    // at -512 after 512 samples.
    EXPECT_EQ(e->prev_analysis_index, -512);
  }
  struct SeekCase {
    double rate;
    float factor;
  };
  // The factor is the interval over the input advance. Rate 0.5 advances 720 samples per 1440,
  // giving 2; rate 0.0005 advances 0.72, which gives the same 1440 as an advance of one whole
  // sample.
  for (const SeekCase& c : std::vector<SeekCase>{{1.0, 1.0f}, {0.5, 2.0f}, {2.0, 0.5f}, {0.0005, 1440.0f}}) {
    auto e = make_engine(1, 48000.0f);
    qnv_stretch_seek(e.get(), in_ptr, 2880, c.rate);
    EXPECT_TRUE(e->seek_pending);
    // No input is passed, so the seek's rate alone decides the factor. 512 output samples are less
    // than an interval, so the fields checked below belong to a single block.
    qnv_stretch_process(e.get(), in_ptr, 0, out_ptr, 512);
    EXPECT_FALSE(e->seek_pending);
    EXPECT_TRUE(e->moved);
    EXPECT_TRUE(e->jump);
    EXPECT_EQ(e->time_factor, c.factor) << "rate " << c.rate;
  }
  {  // Steady play at rate 1, one block per call; then a call without input.
    auto e = make_engine(1, 48000.0f);
    qnv_stretch_seek(e.get(), in_ptr, 2880, 1.0);
    const int n = static_cast<int>(interval);
    for (int k = 0; k < 3; ++k) {
      const float* chunk[1] = {input.data() + k * n};
      qnv_stretch_process(e.get(), chunk, n, out_ptr, n);
      // The call with k = 0 holds the block right after the seek, which jumps; steady play shows
      // from the next one.
      if (k > 0) {
        EXPECT_TRUE(e->moved);
        EXPECT_FALSE(e->jump);
        EXPECT_EQ(e->time_factor, 1.0f);
      }
    }
    // The first block of this call still counts the input of the last call; the second has d = 0.
    qnv_stretch_process(e.get(), in_ptr, 0, out_ptr, 2 * n);
    EXPECT_FALSE(e->moved);
    EXPECT_EQ(e->time_factor, 1440.0f);
  }
}

TEST(StretchEngine, IdenticalChannelsStayIdentical) {
  const double rate = 48000.0;
  const auto mono = busy_signal(48000, rate);
  // Speed 0.25 stretches by 4, above the limit of 2, so the random jitter is covered too: it must
  // not pull the channels apart.
  for (double speed : {0.25, 0.5, 1.0, 1.5}) {
    auto e = make_engine(2, static_cast<float>(rate));
    const auto out = stretch_signal(e.get(), {mono, mono}, speed);
    ASSERT_EQ(out[0].size(), out[1].size());
    std::size_t differing = 0;
    double energy = 0.0;
    for (std::size_t i = 0; i < out[0].size(); ++i) {
      // Samples are compared exactly, without a tolerance. The energy sum is there because two
      // silent outputs would also match.
      differing += out[0][i] != out[1][i] ? 1 : 0;
      energy += out[0][i] * out[0][i];
    }
    EXPECT_EQ(differing, 0u) << "speed " << speed;
    EXPECT_GT(energy, 1.0) << "speed " << speed;
  }
}

TEST(StretchEngine, SilenceStaysExactSilenceAndLongSilenceIsBypassed) {
  auto e = make_engine(2, 48000.0f);
  std::vector<float> zeros(4096, 0.0f);
  // The outputs start at 1, so the zeros found later must have been written by the engine.
  std::vector<float> left(512, 1.0f), right(512, 1.0f);
  const float* in[2] = {zeros.data(), zeros.data()};
  float* out[2] = {left.data(), right.data()};
  qnv_stretch_seek(e.get(), in, 2880, 0.5);
  // At several speeds, all output is exactly zero, through the bypass's start.
  for (int call = 0; call < 90; ++call) {
    // Against 512 output samples these counts give speeds of 0.5, 1 and 2. Together they feed
    // 53760 silent samples, enough for the bypass to begin.
    const int n = call < 30 ? 256 : call < 60 ? 512 : 1024;
    qnv_stretch_process(e.get(), in, n, out, 512);
    for (int i = 0; i < 512; ++i) {
      ASSERT_EQ(left[static_cast<std::size_t>(i)], 0.0f) << "call " << call;
      ASSERT_EQ(right[static_cast<std::size_t>(i)], 0.0f) << "call " << call;
    }
  }
  EXPECT_FALSE(e->active);

  // In the bypass a quiet input comes out as it went in, repeated cyclically, and no block runs.
  std::vector<float> quiet = {1e-10f, -2e-10f, 3e-10f};
  const float* q[2] = {quiet.data(), quiet.data()};
  // The value 7 is a marker: running the normal output path would move this counter, so finding it
  // unchanged shows that the bypass handled the call.
  e->samples_in_interval = 7;
  // Eight outputs from three inputs take the input indices 0, 1, 2, 0, 1, 2, 0, 1.
  qnv_stretch_process(e.get(), q, 3, out, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(left[static_cast<std::size_t>(i)], quiet[static_cast<std::size_t>(i % 3)]);
  EXPECT_EQ(e->samples_in_interval, 7u);
  // With no input there is nothing to repeat, so the output must be zeros and not the samples of
  // the previous call.
  qnv_stretch_process(e.get(), q, 0, out, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(right[static_cast<std::size_t>(i)], 0.0f);

  // Sound ends the bypass: the next output sample starts a block.
  auto sound = busy_signal(512, 48000.0);
  const float* s[2] = {sound.data(), sound.data()};
  qnv_stretch_process(e.get(), s, 512, out, 512);
  EXPECT_TRUE(e->active);
  EXPECT_EQ(e->silent_samples, 0u);
}

TEST(StretchEngine, SeededJitterIsReproducible) {
  const auto signal = busy_signal(24000, 48000.0);
  auto run = [&](uint32_t seed) {
    auto e = make_engine(1, 48000.0f, seed);
    return stretch_signal(e.get(), {signal}, 0.25)[0];
  };
  const auto a = run(99);
  const auto b = run(99);
  const auto c = run(100);
  EXPECT_EQ(a, b);
  // Without this check the test would also pass if the seed never reached the output. Speed 0.25
  // gives a factor of 4, which is high enough to draw random numbers.
  EXPECT_NE(a, c);
}

TEST(StretchEngine, GeneratorAdvancesOnlyForFactorsAboveTwo) {
  auto e = make_engine(1, 8000.0f, 4242);  // block 960, interval 240, 512 bins
  // The count of draws below is written for 512 bins, so another size has to stop the test here.
  ASSERT_EQ(e->bins, 512);
  // A factor of exactly 2 must draw nothing; the limit itself is excluded.
  e->spectral_step(true, 2.0f);
  EXPECT_EQ(e->random_state, 4242u);
  e->spectral_step(true, 3.0f);
  uint32_t want = 4242;
  // One step with a single channel draws two numbers per bin less two, 1022 here. Replaying them
  // from the same seed must land on the same state, so a change in the number of draws fails the
  // test.
  for (int i = 0; i < 2 * 512 - 2; ++i) want = minstd_next(want);
  EXPECT_EQ(e->random_state, want);
  // The minimal standard generator's known 10000th value from seed 1.
  uint32_t s = 1;
  for (int i = 0; i < 10000; ++i) s = minstd_next(s);
  EXPECT_EQ(s, 399268537u);
}

TEST(StretchEngine, OtherChannelTakesTheLeadersPhasePlusTheInputDifference) {
  auto e = make_engine(2, 8000.0f);
  const std::size_t bins = 512;
  using C = std::complex<float>;
  const C theta = std::polar(1.0f, 0.9f);
  const C w10 = std::polar(2.0f, 0.3f), w11 = std::polar(1.5f, -1.1f);
  const C v10 = std::polar(2.0f, 1.7f), v11 = std::polar(1.5f, 2.4f);  // equal energies: channel 0 leads
  const auto set = [&](std::size_t c, std::size_t k, C in) {
    BinState& st = e->bin_states[c * bins + k];
    // Current and previous input are equal, so no phase advances over time, and the old output is
    // the input turned by theta. A correct step keeps that turn: w10 at phase 0.3 comes out at 1.2
    // and v10 at 1.7 comes out at 2.6, still 1.4 apart.
    st.input = st.prev_input = {in.real(), in.imag()};
    const C out = in * theta;
    st.output = {out.real(), out.imag()};
    e->bin_snapshots[c * bins + k] = {std::norm(in), {in.real(), in.imag()}};
  };
  set(0, 10, w10);
  set(0, 11, w11);
  set(1, 10, v10);
  set(1, 11, v11);
  e->spectral_step(false, 1.0f);
  const auto out = [&](std::size_t c, std::size_t k) {
    const Cpx o = e->bin_states[c * bins + k].output;
    return C(o.re, o.im);
  };
  for (std::size_t k : {10u, 11u}) {
    const C w = k == 10 ? w10 : w11;
    const C v = k == 10 ? v10 : v11;
    EXPECT_NEAR(std::abs(out(0, k)), std::abs(w), 1e-4f);
    EXPECT_NEAR(std::abs(out(1, k)), std::abs(v), 1e-4f);
    EXPECT_NEAR(std::arg(out(0, k) / (w * theta)), 0.0f, 1e-4f) << k;
    // The angle of the quotient is taken, not a difference of two angles, because v11 turned by
    // theta reaches 3.3, which wraps past pi.
    EXPECT_NEAR(std::arg(out(1, k) / (v * theta)), 0.0f, 1e-4f) << k;
  }
  // Silent bins stay zero.
  EXPECT_EQ(out(0, 9), C(0.0f, 0.0f));
  EXPECT_EQ(out(1, 12), C(0.0f, 0.0f));
}

// Frequency from interpolated upward zero crossings, and RMS level, over [from, to).
struct ToneFigures {
  double hz;
  double rms;
};
// The range needs at least two upward crossings, since the span between the first and the last is
// the divisor.
ToneFigures measure_tone(const std::vector<float>& x, std::size_t from, std::size_t to, double rate) {
  double first = -1.0, last = -1.0, sum = 0.0;
  int crossings = 0;
  for (std::size_t i = from; i + 1 < to; ++i) {
    sum += static_cast<double>(x[i]) * x[i];
    if (x[i] < 0.0f && x[i + 1] >= 0.0f) {
      // Places the crossing on the straight line between the two samples: -0.1 followed by 0.3
      // gives i + 0.25.
      const double t = static_cast<double>(i) + x[i] / (x[i] - x[i + 1]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  // N crossings enclose N - 1 periods.
  return {(crossings - 1) * rate / (last - first), std::sqrt(sum / static_cast<double>(to - from))};
}

TEST(StretchEngine, KeepsPitchAndLevelOfATone) {
  const double rate = 48000.0;
  const auto input = tone(96000, 440.0, rate, 0.5f);
  const double in_rms = 0.5 / std::sqrt(2.0);
  for (double speed : {0.5, 1.0, 2.0}) {
    auto e = make_engine(1, static_cast<float>(rate));
    const auto out = stretch_signal(e.get(), {input}, speed)[0];
    // Away from the start-up and the end of the input.
    const std::size_t from = out.size() / 4, to = out.size() * 3 / 4;
    const auto fig = measure_tone(out, from, to, rate);
    // The pitch may be off by 0.3 percent, 1.32 Hz here, and the level by 1 dB either way.
    EXPECT_NEAR(fig.hz, 440.0, 440.0 * 0.003) << "speed " << speed;
    EXPECT_NEAR(20.0 * std::log10(fig.rms / in_rms), 0.0, 1.0) << "speed " << speed;
  }
}

}  // namespace
}  // namespace nv::stretch
