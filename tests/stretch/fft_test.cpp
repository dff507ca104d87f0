// The stretch engine's transforms against a double-precision DFT, its size rule and its window.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "stretch/fft.h"
#include "stretch/stft.h"

namespace nv::stretch {
namespace {

using cd = std::complex<double>;

// Compares the fast transforms with sums written straight from the definition in double precision,
// and accepts a relative error below 1e-5. Seeded noise is the input, so a failure repeats from
// run to run. The sizes for the half-bin transform come from choose_fft_size itself, whose own
// rule is tested first. The window test stands apart and adds up squared samples over overlapping
// frames.
std::vector<float> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// || got - want || / || want || over all values.
double relative_error(const std::vector<cd>& got, const std::vector<cd>& want) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    num += std::norm(got[i] - want[i]);
    den += std::norm(want[i]);
  }
  // std::norm is already a squared length, so one root at the end is enough. An all-zero reference
  // would give NaN or infinity, and the comparison would fail.
  return std::sqrt(num / den);
}

// The transform sizes the engine picks at the sample rates an output device offers.
std::set<std::size_t> engine_sizes() {
  std::set<std::size_t> sizes;
  for (double rate :
       {8000.0, 11025.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
    // The set drops repeats: 44100 Hz gives a block of 5292 and 48000 Hz one of 5760, and both
    // lead to 6144.
    sizes.insert(choose_fft_size(static_cast<std::size_t>(rate * 0.12)));
  }
  return sizes;
}

TEST(StretchFftSize, PicksSizesOfTwoThreeAndFiveOnly) {
  struct Case {
    std::size_t block, n;
  };
  // 3840 is 15 * 256 and holds both 3 and 5, so it is not allowed itself and goes up to 4096. The
  // smallest size is 4.
  for (const Case& c : std::vector<Case>{{960, 1024},
                                         {2646, 3072},
                                         {3840, 4096},
                                         {5292, 6144},
                                         {5760, 6144},
                                         {11520, 12288},
                                         {1600, 2048},
                                         {4, 4},
                                         {1, 4}}) {
    EXPECT_EQ(choose_fft_size(c.block), c.n) << "block " << c.block;
  }
  for (std::size_t block = 1; block < 30000; block += 7) {
    const std::size_t n = choose_fft_size(block);
    ASSERT_GE(n, block);
    ASSERT_EQ(n % 4, 0u);
    // Stripping the twos leaves the odd part: 6144 ends at 3. The checks above also rule out n =
    // 0, for which the loop would never end.
    std::size_t r = n / 2;
    while (r % 2 == 0) r /= 2;
    ASSERT_TRUE(r == 1 || r == 3 || r == 5) << "block " << block << " gives " << n;
  }
}

TEST(StretchFft, ComplexTransformMatchesDftInBothDirections) {
  // Every factor the size rule allows, over a spread of power-of-two parts (odd and even exponents).
  for (std::size_t f : {1, 2, 3, 4, 5, 6, 8}) {
    for (std::size_t e : {1, 2, 4, 8, 32, 64}) {
      const std::size_t m = 2 * e * f;
      Fft fft;
      fft.plan(m);
      const auto re = random_signal(m, static_cast<unsigned>(m));
      const auto im = random_signal(m, static_cast<unsigned>(m + 1));
      for (bool inverse : {false, true}) {
        std::vector<float> out_re(m), out_im(m);
        fft.run(inverse, re.data(), im.data(), out_re.data(), out_im.data());
        std::vector<cd> got(m), want(m);
        // Neither direction is scaled, so running both returns the signal times m.
        const double sign = inverse ? 1.0 : -1.0;
        for (std::size_t k = 0; k < m; ++k) {
          cd acc = 0.0;
          for (std::size_t j = 0; j < m; ++j) {
            // Reducing k * j modulo m keeps the angle within one turn, where the reference is most
            // exact.
            acc += cd(re[j], im[j]) * std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(k * j % m) /
                                                          static_cast<double>(m));
          }
          want[k] = acc;
          got[k] = cd(out_re[k], out_im[k]);
        }
        EXPECT_LT(relative_error(got, want), 1e-5) << "size " << m << (inverse ? " inverse" : " forward");
      }
    }
  }
}

TEST(StretchFft, HalfBinTransformMatchesDftAtEveryEngineSize) {
  for (std::size_t n : engine_sizes()) {
    HalfBinFft fft;
    fft.configure(n);
    const auto x = random_signal(n, static_cast<unsigned>(n));
    // For real input, bin n - 1 - k is the conjugate of bin k, so n / 2 complex bins, stored as
    // real and imaginary pairs, hold everything.
    std::vector<float> bins(n);
    fft.forward(x.data(), bins.data());

    // Reference: X[k] = sum x[n] e^{-2 pi i (k + 1/2) n / N}, with the phases from a table over 2N.
    std::vector<cd> phasor(2 * n);
    for (std::size_t i = 0; i < 2 * n; ++i) {
      phasor[i] = std::polar(1.0, -std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    }
    std::vector<cd> got(n / 2), want(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
      cd acc = 0.0;
      // Bin k turns by 2k + 1 table steps per sample. For n = 4 and k = 1 the index runs 0, 3, 6,
      // then 9, which wraps to 1.
      const std::size_t step = 2 * k + 1;
      std::size_t idx = 0;
      for (std::size_t j = 0; j < n; ++j) {
        acc += static_cast<double>(x[j]) * phasor[idx];
        idx += step;
        if (idx >= 2 * n) idx %= 2 * n;
      }
      want[k] = acc;
      got[k] = cd(bins[2 * k], bins[2 * k + 1]);
    }
    EXPECT_LT(relative_error(got, want), 1e-5) << "N " << n;

    // Forward then inverse gives N times the signal.
    std::vector<float> back(n);
    fft.inverse(bins.data(), back.data());
    double num = 0.0, den = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double want_j = static_cast<double>(n) * x[j];
      num += (back[j] - want_j) * (back[j] - want_j);
      den += want_j * want_j;
    }
    EXPECT_LT(std::sqrt(num / den), 1e-5) << "N " << n;
  }
}

TEST(StretchFft, ImpulseGivesOneInEveryBin) {
  const std::size_t n = 6144;
  HalfBinFft fft;
  fft.configure(n);
  std::vector<float> x(n, 0.0f), bins(n);
  // At sample 0 the phase factor is 1 in every bin, so the half-bin shift cannot show.
  x[0] = 1.0f;
  fft.forward(x.data(), bins.data());
  for (std::size_t k = 0; k < n / 2; ++k) {
    EXPECT_NEAR(bins[2 * k], 1.0f, 1e-5f) << k;
    EXPECT_NEAR(bins[2 * k + 1], 0.0f, 1e-5f) << k;
  }
}

TEST(StretchWindow, SquaresOfOverlappingFramesAddUpToOne) {
  struct Case {
    std::size_t block, interval;
  };
  for (const Case& c : std::vector<Case>{{5760, 1440}, {5292, 1323}, {960, 240}, {1000, 333}}) {
    const auto w = kaiser_window(c.block, c.interval);
    ASSERT_EQ(w.size(), c.block);
    // Samples one interval apart are the ones that overlap at the same output position. With 1000
    // and 333, phase 0 collects four of them and the other phases three, yet each sum must be one.
    for (std::size_t p = 0; p < c.interval; ++p) {
      double sum = 0.0;
      for (std::size_t i = p; i < c.block; i += c.interval) sum += static_cast<double>(w[i]) * w[i];
      ASSERT_NEAR(sum, 1.0, 1e-6) << "block " << c.block << " phase " << p;
    }
    if (c.block % c.interval == 0) {
      for (std::size_t i = 0; i < c.block; ++i) ASSERT_FLOAT_EQ(w[i], w[c.block - 1 - i]) << i;
      // Tapered: small at the edges, largest in the middle.
      EXPECT_LT(w[0], 0.05f * w[c.block / 2]);
    }
  }
}

}  // namespace
}  // namespace nv::stretch
