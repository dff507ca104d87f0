// Sample-rate conversion: an FFT-based synchronous converter that takes a fixed input chunk per call
// and gives a varying number of output frames, plus the whole-signal conversion used for imports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace nv {

// Rates outside [1, kMaxResampleRateHz] and conversions whose transform would exceed
// kMaxResampleFftFrames frames per block are refused at construction.
inline constexpr uint32_t kMaxResampleRateHz = 768000;
inline constexpr size_t kMaxResampleFftFrames = size_t{1} << 20;
inline constexpr size_t kMaxResampleChannels = 64;

// The converter splits its input into blocks of a whole number of rate periods (input rate / gcd
// frames becoming output rate / gcd frames), each about chunk / sub_chunks frames long. Each block is
// low-pass filtered and re-sampled in the frequency domain and overlap-added to its neighbours, so the
// ratio is exact and the output of a long run has no drift. Each call takes exactly `chunk_frames()`
// frames per channel and returns the frames of every block completed so far; leftover input waits for
// the next call. The output lags the input by `output_delay()` frames, which nothing removes.
//
// Not thread-safe; one converter per stream. After creation `process` allocates nothing and takes no
// lock, so it may run on an audio device's thread.
class ChunkResampler {
 public:
  static Result<ChunkResampler> create(uint32_t input_rate_hz, uint32_t output_rate_hz, size_t chunk_frames,
                                       size_t sub_chunks, size_t channels);
  ChunkResampler(ChunkResampler&&) noexcept;
  ChunkResampler& operator=(ChunkResampler&&) noexcept;
  ~ChunkResampler();

  size_t chunk_frames() const;
  size_t channels() const;
  // The most frames one call can return; each output channel needs room for this many.
  size_t max_output_frames() const;
  // Output frames by which the output lags the input (a fraction when the filter centre falls
  // between output samples).
  double output_delay() const;

  // Converts one chunk: `input` holds one pointer per channel to chunk_frames() samples, `output` one
  // pointer per channel to room for max_output_frames() samples. Returns the frames written per channel.
  // Safe on a real-time thread.
  Result<size_t> process(std::span<const float* const> input, std::span<float* const> output);

  // Clears buffered input and the overlap tails, as if just created.
  void reset();

 private:
  struct State;
  explicit ChunkResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The fixed input chunk of a whole-signal conversion: rate / 50 frames (20 ms), at least 64.
size_t import_chunk_frames(uint32_t input_rate_hz);

// Converts whole channels of equal length: fixed chunks of import_chunk_frames(input rate), one
// sub-chunk, the last chunk zero-padded, every output channel exactly floor(len * output / input)
// frames long. The converter's delay is kept: the output starts with the converter's first frames.
// Equal rates return the channels unchanged. Fails with "no audio channels" or "channel lengths differ".
Result<std::vector<std::vector<float>>> resample_channels(const std::vector<std::vector<float>>& channels,
                                                          uint32_t input_rate_hz, uint32_t output_rate_hz);

}  // namespace nv
