// The streaming transcription model: live 16 kHz mono audio in, key onsets and releases out, one
// recurrent network run per 512 samples.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "transcribe/transcribe_types.h"

namespace nv {

inline constexpr const char* kStreamingModelFile = "online_amt_streaming.onnx";
inline constexpr uint32_t kStreamingRateHz = 16000;
inline constexpr size_t kStreamingStepSamples = 512;  // 32 ms at 16 kHz
inline constexpr size_t kStreamingKeys = 88;
inline constexpr uint8_t kStreamingFirstNote = 21;

struct NoteEvent {
  enum Kind : uint8_t { Onset = 0, Release = 1 };
  uint8_t kind = Onset;
  uint8_t note = 0;  // MIDI note number, 21 to 108
  bool operator==(const NoteEvent&) const = default;
};

// Owned by one thread at a time; no lock.
class StreamingModel {
 public:
  // One intra-op thread, graph optimisation level 3, CPU. Starts with nothing pending, no carried state
  // and every key at 0.
  static TranscribeResult<StreamingModel> load(const std::filesystem::path& path);
  StreamingModel(StreamingModel&&) noexcept;
  StreamingModel& operator=(StreamingModel&&) noexcept;
  ~StreamingModel();

  // Pending samples dropped, carried state dropped (the next step starts with reset), keys back to 0.
  void reset();
  const std::array<int64_t, kStreamingKeys>& key_states() const { return key_states_; }

 private:
  friend TranscribeResult<std::vector<NoteEvent>> streaming_step(StreamingModel& model,
                                                                 std::span<const float> samples);
  struct Session;
  explicit StreamingModel(std::unique_ptr<Session> session);

  std::unique_ptr<Session> session_;
  std::vector<float> pending_;
  std::array<int64_t, kStreamingKeys> key_states_{};
};

// Appends the samples (16 kHz mono, any count) and runs one step per 512 pending samples. Returns the
// events of every step in order; a failure drops the call's events and the carried state.
TranscribeResult<std::vector<NoteEvent>> streaming_step(StreamingModel& model, std::span<const float> samples);

// The per-key rule of one step: `next` is the network's new state of each key. Appends the events in
// ascending key order and updates `keys`.
void apply_key_states(std::array<int64_t, kStreamingKeys>& keys, std::span<const int64_t> next, bool signal_active,
                      std::vector<NoteEvent>& events);

}  // namespace nv
