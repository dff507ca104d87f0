// The stretch engine's frame buffers: input history, windowed analysis into half-bin spectra, and the
// overlap-add synthesis into a circular output accumulator normalised by the accumulated window products.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stretch/fft.h"

namespace nv::stretch {

// The Kaiser window of `block` samples for frames `interval` samples apart, scaled so that the squares of
// the values at every hop phase add up to one.
std::vector<float> kaiser_window(std::size_t block, std::size_t interval);

struct Stft {
  HalfBinFft transform;
  uint64_t input_write_pos = 0;
  std::vector<float> input_history;  // channels x history_length, channel-major, circular
  uint64_t output_read_pos = 0;
  std::vector<float> output_accumulator;  // channels x block, channel-major, circular
  std::vector<float> window_sum;          // block entries, indexed like one accumulator channel
  uint64_t input_channels = 0;
  uint64_t output_channels = 0;
  uint64_t history_length = 0;
  uint64_t block = 0;
  uint64_t fft_size = 0;
  uint64_t bins = 0;
  uint64_t interval = 0;
  std::vector<float> analysis_window;
  std::vector<float> synthesis_window;
  uint64_t analysis_offset = 0;  // window position placed at time 0 of the transform
  uint64_t synthesis_offset = 0;
  std::vector<float> spectrum;     // channels x bins complex values, interleaved (re, im)
  std::vector<float> time_buffer;  // fft_size samples

  // Sizes every buffer; the only place that allocates.
  void configure(std::size_t channels, std::size_t block_samples, std::size_t interval_samples);
  void set_window(std::size_t interval_samples);

  // The following run on the audio thread and allocate nothing.
  // Clears the buffers and pre-loads the window sums with `weight` times what earlier frames would add.
  void reset(float weight);
  // Drops `count` output positions from the read side (zero output, floor window sum).
  void advance_output(std::size_t count);
  // Windows the `block` samples of channel c that end `back` samples before the newest and transforms
  // them into spectrum[c].
  void analyse_frame(std::size_t c, std::size_t back);
  // Inverse-transforms spectrum[c] and overlap-adds it at the read position; channel 0 also adds the
  // window products to window_sum.
  void synthesis_step(std::size_t c);
};

}  // namespace nv::stretch
