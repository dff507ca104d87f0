// Types the offline transcription engine shares with its callers: the engine's error, one decoded
// interval, and the fixed quantities of a segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "core/error.h"

namespace nv {

enum class TranscribeErrorKind { ModelLoad = 1, Prediction = 2, InvalidInput = 3 };

// The transcription engines' error: an Error whose code is the kind and whose outermost message names it
// ("model load failed", "prediction failed", "bad input") above the chain of causes.
class TranscribeError : public Error {
 public:
  TranscribeError(TranscribeErrorKind kind, const Error& cause);
  TranscribeError(TranscribeErrorKind kind, std::string text) : TranscribeError(kind, Error(std::move(text))) {}

  TranscribeErrorKind kind() const { return static_cast<TranscribeErrorKind>(code()); }
  // The whole chain: "model load failed: {}", "prediction failed: {}" or "bad input: {}".
  std::string display() const { return error_text(*this); }
  // The kind's name with the causes quoted: ModelLoad("...").
  std::string debug() const;
};

template <class T>
using TranscribeResult = tl::expected<T, TranscribeError>;

inline tl::unexpected<TranscribeError> transcribe_fail(TranscribeErrorKind kind, std::string text) {
  return tl::unexpected<TranscribeError>(TranscribeError(kind, std::move(text)));
}
inline tl::unexpected<TranscribeError> transcribe_fail(TranscribeErrorKind kind, const Error& cause) {
  return tl::unexpected<TranscribeError>(TranscribeError(kind, cause));
}

// One decoded interval of one class, in seconds from the beginning of the audio.
struct TranscriptionEvent {
  double onset = 0.0;
  double offset = 0.0;       // never below onset
  int32_t cls = 0;           // MIDI pitch 21 to 108; -64 sustain pedal, -67 soft pedal
  uint8_t velocity = 0;      // 0 to 127; a pedal's value
  bool onset_real = false;   // the interval really starts here (else it may continue the previous segment's)
  bool offset_real = false;  // the interval really ends here (else it may go on in the next segment)
  bool operator==(const TranscriptionEvent&) const = default;
};

inline constexpr uint32_t kWorkingRateHz = 44100;
inline constexpr uint64_t kSegmentWindowSamples = 705600;  // 16 s
inline constexpr uint64_t kSegmentHopSamples = 353280;     // 345 frames
inline constexpr uint64_t kSegmentLeadSamples = 352800;    // 8 s of padding before the first sample
inline constexpr size_t kFrameHopSamples = 1024;
inline constexpr size_t kFrameLengthSamples = 4096;
inline constexpr size_t kFramesPerSegment = 691;
inline constexpr size_t kSegmentHopFrames = 345;
inline constexpr size_t kMelBands = 229;
inline constexpr size_t kAnalysisWindows = 6;
inline constexpr size_t kFftBins = 2049;
inline constexpr size_t kFeaturesPerFrame = kMelBands * kAnalysisWindows;  // 1374
inline constexpr size_t kEventClasses = 90;
inline constexpr size_t kContextWidth = 256;
inline constexpr uint64_t kFirstStartFrame = 344;
inline constexpr double kFrameSeconds = 1024.0 / 44100.0;  // 0.023219954648526078 s

// The value of each event class in table order: the two pedals, then the 88 keys (pitch = index + 19).
inline constexpr std::array<int32_t, kEventClasses> kClassValues = [] {
  std::array<int32_t, kEventClasses> v{};
  v[0] = -64;
  v[1] = -67;
  for (size_t i = 2; i < kEventClasses; ++i) v[i] = static_cast<int32_t>(i) + 19;
  return v;
}();

// Segment starts in samples for audio of n samples per channel: ceil((n + 705600) / 353280) of them,
// at least two even for empty audio.
inline uint64_t segment_count(uint64_t n) {
  return (n + kSegmentWindowSamples + kSegmentHopSamples - 1) / kSegmentHopSamples;
}

}  // namespace nv
