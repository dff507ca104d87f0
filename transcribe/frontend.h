// The spectral front end: one 16-second segment of 44100 Hz audio becomes 691 frames of 229 log-mel
// bands seen through six analysis windows. It runs on its own thread, one block ahead of the network.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "transcribe/transcribe_types.h"
#include "transcribe/transcriber.h"

namespace nv {

// The mel filterbank without its zero weights: row b lists the (band, weight) pairs of FFT bin b in
// increasing band order, stored as one array with row offsets.
struct SparseFilterbank {
  std::vector<uint32_t> row_start;  // kFftBins + 1 offsets into band and weight
  std::vector<uint16_t> band;
  std::vector<float> weight;
};

// A forward real FFT of 4096 points with its own aligned buffers; plans are made and freed under the
// planner's lock, so several front ends may prepare at once.
class FftPlan {
 public:
  FftPlan();
  ~FftPlan();
  FftPlan(FftPlan&& other) noexcept;
  FftPlan& operator=(FftPlan&& other) noexcept;
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  float* input() { return in_; }                 // kFrameLengthSamples values
  const float* output() const { return out_; }   // kFftBins (re, im) pairs
  void execute();

 private:
  void release();
  float* in_ = nullptr;
  float* out_ = nullptr;
  void* plan_ = nullptr;
};

// Everything the front end needs, prepared once per transcription and moved to its thread.
struct FrontEndTools {
  std::vector<float> windows;  // private copy of the six analysis windows
  SparseFilterbank filterbank;
  FftPlan fft;
  size_t frames = kFramesPerSegment;
};

// Builds the tools from the model's tables. Tables too short for six windows of 4096 values or
// 2049 x 229 filterbank weights are InvalidInput (the loader refuses them already).
TranscribeResult<FrontEndTools> prepare_front_end(const Transcriber& transcriber);

SparseFilterbank sparse_filterbank(std::span<const float> mel_fbank);

// The feature block (691 x 1374 values, frame-major, then band, then window) of the segment that
// starts at sample `start`; every channel holds at least n samples.
std::vector<float> compute_features(FrontEndTools& tools, std::span<const std::vector<float>> channels, uint64_t n,
                                    uint64_t start);

// A channel holding at most one feature block between the front end and the model side. Either side
// may close it; a send after the receiver closed fails, a receive after the sender closed and the block
// was taken gives nothing.
class FeatureChannel {
 public:
  // Blocks while a block waits. False when the receiving side has gone (the block is dropped).
  bool send(std::vector<float> block);
  // Blocks until a block arrives; nullopt once the sender has closed and nothing waits.
  std::optional<std::vector<float>> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<float>> slot_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// Sends one feature block per segment start, in order, then closes the sending side. It stops early,
// without an error, when the receiving side has gone.
void front_end_worker(std::span<const std::vector<float>> channels, std::span<const uint64_t> starts, uint64_t n,
                      FeatureChannel& channel, FrontEndTools tools);

}  // namespace nv
