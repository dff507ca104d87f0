// The time-stretch engine behind the qnv_stretch C interface: the stream logic that decides when a block
// runs, and the spectral block itself (phase prediction in time, refinement across bins and channels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "stretch/qnv_stretch.h"
#include "stretch/stft.h"

namespace nv::stretch {

inline constexpr double kBlockSeconds = 0.12;     // frame length
inline constexpr double kIntervalSeconds = 0.03;  // hop between frames
// The largest channel count and sample rate an engine is made for: beyond them a header is not audio,
// and the buffers sized from them would take gigabytes.
inline constexpr int kMaxChannels = 32;
inline constexpr double kMaxSampleRate = 384000.0;  // Hz
inline constexpr float kResetWeight = 0.1f;       // share of earlier frames' window products after a reset
inline constexpr float kSilenceEnergy = 1e-15f;   // input energy (sum of squares) counted as silence
inline constexpr float kTiny = 1e-15f;            // guard for divisions and degenerate phase sums

struct Cpx {
  float re = 0.0f;
  float im = 0.0f;
  friend bool operator==(const Cpx&, const Cpx&) = default;
};

struct BinState {
  Cpx input;       // the bin of the latest analysed frame
  Cpx prev_input;  // the bin of the frame one block (one interval) earlier
  Cpx output;      // the last synthesised bin, replaced by each block's prediction
  float energy = 0.0f;
};

struct BinSnapshot {
  float energy = 0.0f;
  Cpx input;
};

// The minimal standard generator (48271 multiplier, modulus 2^31 - 1), stepped by Schrage's method.
uint32_t minstd_next(uint32_t state);

class StretchEngine {
 public:
  static constexpr uint64_t kStartBlock = std::numeric_limits<uint64_t>::max();

  // Seeds the phase-jitter generator from the system's random device.
  StretchEngine();
  // Sizes every buffer and leaves the engine reset; the only step that allocates.
  void configure(int channel_count, std::size_t block, std::size_t interval);

  // Audio thread, no allocation, from here on.
  void reset();
  int input_latency() const;
  int output_latency() const;
  void seek(const float* const* inputs, int count, double playback_rate);
  void process(const float* const* inputs, int input_count, float* const* outputs, int output_count);
  void process_block(bool block_moved, bool block_jump, float factor);
  void spectral_step(bool block_moved, float factor);

  // For tests only: a fixed generator state, so that the output can be reproduced.
  void seed_random_for_tests(uint32_t seed);

  uint64_t samples_in_interval = kStartBlock;
  bool moved = false;
  bool jump = false;
  float time_factor = 0.0f;
  uint64_t silent_samples = 0;
  bool active = true;
  Stft stft;
  std::vector<float> scratch;
  int32_t channels = 0;
  int32_t bins = 0;
  int32_t prev_analysis_index = -1;
  bool seek_pending = false;
  float seek_factor = 1.0f;
  std::vector<BinState> bin_states;        // channels x bins, channel-major
  std::vector<BinSnapshot> bin_snapshots;  // channels x bins, channel-major
  uint32_t random_state = 1;

 private:
  void feed_input(const float* const* inputs, int32_t target);
  float draw_shift(float f);
  Cpx interpolate(const BinState* channel_states, float position) const;

  int32_t fed_ = 0;  // input index up to which the current call's input reached the history
};

}  // namespace nv::stretch

// The opaque engine of the C interface.
struct qnv_stretch final : nv::stretch::StretchEngine {};
