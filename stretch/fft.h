// The stretch engine's own transforms, all in single precision: a mixed-radix complex FFT (radix 2, 3, 4
// and 5 on split real/imaginary arrays) and the real transform with bins at half-integer frequencies.
#pragma once

#include <cstddef>
#include <vector>

namespace nv::stretch {

// The transform size N for a frame of `block` samples: N >= block, N = 4 * e * f with e a power of two and
// f in {1, 2, 3, 4, 5, 6, 8}, so N / 2 only ever has an odd factor of 1, 3 or 5.
std::size_t choose_fft_size(std::size_t block);

// Unnormalised complex DFT of a power-of-two size: a radix-4 decimation-in-time recursion (radix 2 at the
// bottom when the size is an odd power of two) that reads a strided input and writes its output in order.
class Pow2Fft {
 public:
  void configure(std::size_t size);
  std::size_t size() const { return size_; }
  // out = DFT of in[0], in[stride], ... (forward e^-, inverse e^+). Runs on the audio thread; no allocation.
  void run(bool inverse, const float* in_re, const float* in_im, std::size_t stride, float* out_re,
           float* out_im) const;

 private:
  void transform(bool inverse, const float* in_re, const float* in_im, std::size_t stride, float* out_re, float* out_im,
                 std::size_t n) const;

  std::size_t size_ = 0;
  std::vector<float> table_re_;  // e^{-2 pi i j / size}, j < 3 size / 4
  std::vector<float> table_im_;
};

// Unnormalised complex DFT of size M = d * r (d a power of two, r odd), run as a list of planned steps.
class Fft {
 public:
  enum class StepKind { pow2_whole, deinterleave, pow2_part, twiddle, radix3, radix5 };
  struct Step {
    StepKind kind;
    std::size_t param;
  };

  void plan(std::size_t size);
  std::size_t size() const { return size_; }
  std::size_t pow2_size() const { return pow2_size_; }
  std::size_t odd_factor() const { return odd_factor_; }
  const std::vector<Step>& steps() const { return steps_; }

  // One step of the plan; `run` executes all of them in order. Input and output must not overlap.
  // Audio thread; no allocation.
  void run_step(bool inverse, const Step& step, const float* in_re, const float* in_im, float* out_re, float* out_im);
  void run(bool inverse, const float* in_re, const float* in_im, float* out_re, float* out_im);

 private:
  std::size_t size_ = 0;
  std::size_t pow2_size_ = 0;
  std::size_t odd_factor_ = 0;
  std::vector<Step> steps_;
  std::vector<float> twiddle_re_;  // (r - 1) x d: entry (s - 1) d + j = e^{-2 pi i s j / M}
  std::vector<float> twiddle_im_;
  std::vector<float> work_re_;  // the de-interleaved sub-sequences
  std::vector<float> work_im_;
  Pow2Fft pow2_;
};

// Real transform of size N (divisible by 4) onto N / 2 bins at frequencies (k + 1/2) / N:
// X[k] = sum_n x[n] e^{-2 pi i (k + 1/2) n / N}, computed through a complex FFT of size N / 2.
class HalfBinFft {
 public:
  void configure(std::size_t size);
  std::size_t size() const { return size_; }

  // N real samples -> N / 2 bins, interleaved (re, im). No scaling. Audio thread; no allocation.
  void forward(const float* samples, float* bins);
  // N / 2 interleaved bins -> N real samples, N times the signal they came from. Audio thread.
  void inverse(const float* bins, float* samples);

 private:
  std::size_t size_ = 0;
  std::vector<float> bin_tw_re_;  // t[k] = -i e^{-2 pi i (k + 1/2) / N}, k <= N / 4
  std::vector<float> bin_tw_im_;
  std::vector<float> pair_tw_re_;  // e^{-2 pi i m / N}, m < N / 2
  std::vector<float> pair_tw_im_;
  std::vector<float> buf_a_;  // N / 2 complex values, split: real parts then imaginary parts
  std::vector<float> buf_b_;
  Fft fft_;
};

}  // namespace nv::stretch
