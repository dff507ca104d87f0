// Frame analysis and overlap-add synthesis for the stretch engine, and its window.
#include "stretch/stft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nv::stretch {

namespace {

// Modified Bessel function of order 0 as a power series in y^2, summed while the terms exceed 1e-4.
double bessel_i0(double y) {
  const double y2 = y * y;
  double sum = 0.0;
  double term = 1.0;
  int k = 0;
  do {
    sum += term;
    ++k;
    // This factor turns term k - 1 into term k, (y^2 / 4)^k / (k!)^2. For y = 2 the terms 1, 1,
    // 0.25, 0.0278 and 0.0017 are added and the next, 0.00007, ends the loop with about 2.28.
    term *= y2 / (4.0 * k * k);
  } while (term > 1e-4);
  return sum;
}

}  // namespace

std::vector<float> kaiser_window(std::size_t block, std::size_t interval) {
  std::vector<float> w(block, 0.0f);
  if (block == 0 || interval == 0) return w;
  const double a = static_cast<double>(block) / static_cast<double>(interval);
  double c = a + 8.0 / ((a + 3.0) * (a + 3.0)) + std::max(3.0 - a, 0.0) * 0.25;
  // Keeps the root below from going negative; at c = 2 beta is 0 and the window starts out flat. A
  // block of 4 intervals gives c of about 4.16 and beta of about 5.74.
  if (c < 2.0) c = 2.0;
  const double beta = std::numbers::pi * std::sqrt(c * c * 0.25 - 1.0);
  const double norm = bessel_i0(beta);
  const double inv_n = 1.0 / static_cast<double>(block);
  for (std::size_t i = 0; i < block; ++i) {
    const double u = static_cast<double>(2 * i + 1) * inv_n - 1.0;
    w[i] = static_cast<float>(bessel_i0(beta * std::sqrt(1.0 - u * u)) / norm);
  }
  // Each hop phase: the squares of the values that overlap one output position add up to one.
  for (std::size_t p = 0; p < std::min(interval, block); ++p) {
    double sum = 0.0;
    for (std::size_t i = p; i < block; i += interval) sum += static_cast<double>(w[i] * w[i]);
    if (sum <= 0.0) continue;
    const double scale = 1.0 / std::sqrt(sum);
    for (std::size_t i = p; i < block; i += interval) w[i] = static_cast<float>(w[i] * scale);
  }
  return w;
}

void Stft::configure(std::size_t channels, std::size_t block_samples, std::size_t interval_samples) {
  input_channels = output_channels = channels;
  block = block_samples;
  interval = interval_samples;
  // Room for a frame of block samples that ends up to interval + 1 samples before the newest.
  history_length = block + interval + 1;
  fft_size = choose_fft_size(block);
  bins = fft_size / 2;
  transform.configure(fft_size);
  input_history.assign(channels * history_length, 0.0f);
  output_accumulator.assign(channels * block, 0.0f);
  window_sum.assign(block, 0.0f);
  spectrum.assign(channels * bins * 2, 0.0f);
  time_buffer.assign(fft_size, 0.0f);
  // Both windows stay zero until set_window fills them, and reset derives window_sum from them, so
  // set_window has to come before reset.
  analysis_window.assign(block, 0.0f);
  synthesis_window.assign(block, 0.0f);
  analysis_offset = synthesis_offset = block / 2;
}

void Stft::set_window(std::size_t interval_samples) {
  synthesis_window = kaiser_window(block, interval_samples);
  analysis_window = synthesis_window;
  analysis_offset = synthesis_offset = block / 2;
}

void Stft::reset(float weight) {
  input_write_pos = block;
  output_read_pos = 0;
  std::fill(input_history.begin(), input_history.end(), 0.0f);
  std::fill(output_accumulator.begin(), output_accumulator.end(), 0.0f);
  std::fill(spectrum.begin(), spectrum.end(), 0.0f);
  const auto n = static_cast<float>(fft_size);
  for (std::size_t i = 0; i < block; ++i) window_sum[i] = n * synthesis_window[i] * analysis_window[i];
  // Each position gathers the products of the frames that start 0, -interval, -2 interval, ... before it.
  if (block > interval) {
    // Runs downwards so that entry i + interval already holds its own later sums. With block 4,
    // interval 1 and products a, b, c, d the result is a+b+c+d, b+c+d, c+d, d.
    for (std::size_t i = block - interval; i-- > 0;) window_sum[i] += window_sum[i + interval];
  }
  // The tiny floor keeps the entries above zero even with a weight of 0, as these sums normalise
  // the output.
  for (float& v : window_sum) v = v * weight + 1e-30f;
  // Drops the first interval, so the next frame starts there and meets the sums of the frames
  // assumed before it.
  advance_output(interval);
}

void Stft::advance_output(std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t p = (output_read_pos + k) % block;
    for (std::size_t c = 0; c < output_channels; ++c) output_accumulator[c * block + p] = 0.0f;
    window_sum[p] = 1e-30f;
  }
  output_read_pos = (output_read_pos + count) % block;
}

void Stft::analyse_frame(std::size_t c, std::size_t back) {
  const std::size_t start = (input_write_pos + 2 * history_length - back - block) % history_length;
  const float* history = input_history.data() + c * history_length;
  const std::size_t h = analysis_offset;
  const std::size_t n = fft_size;
  float* tb = time_buffer.data();
  // The window position h lands at time 0; the part before it wraps to the end, negated, because the
  // half-bin transform is anti-periodic in N.
  std::size_t pos = start;
  for (std::size_t j = 0; j < block; ++j) {
    const float v = analysis_window[j] * history[pos];
    if (++pos == history_length) pos = 0;
    if (j >= h) {
      tb[j - h] = v;
    } else {
      tb[n - h + j] = -v;
    }
  }
  // The buffer may still hold an earlier frame, so the gap is cleared. With block 6, transform
  // size 8 and h = 3, slots 0 to 2 and 5 to 7 hold samples and 3 and 4 are zeroed.
  std::fill(tb + (block - h), tb + (n - h), 0.0f);
  transform.forward(tb, spectrum.data() + c * bins * 2);
}

void Stft::synthesis_step(std::size_t c) {
  const std::size_t p0 = output_read_pos;
  const std::size_t g = synthesis_offset;
  const std::size_t n = fft_size;
  // window_sum is shared by the channels, so one channel adds to it per frame; the factor N
  // matches the gain of the unnormalised inverse.
  if (c == 0) {
    const auto nf = static_cast<float>(n);
    std::size_t p = p0 % block;
    for (std::size_t j = 0; j < block; ++j) {
      window_sum[p] += nf * analysis_window[j] * synthesis_window[j];
      if (++p == block) p = 0;
    }
  }
  float* tb = time_buffer.data();
  transform.inverse(spectrum.data() + c * bins * 2, tb);
  float* acc = output_accumulator.data() + c * block;
  std::size_t p = p0 % block;
  for (std::size_t j = 0; j < block; ++j) {
    // Undoes the shift and the sign flip of analyse_frame: with g = 3 and size 8, j = 0 reads
    // -tb[5] and j = 3 reads tb[0].
    const float u = j >= g ? tb[j - g] : -tb[n - g + j];
    acc[p] += synthesis_window[j] * u;
    if (++p == block) p = 0;
  }
}

}  // namespace nv::stretch
