// The sampled piano's voices: region choice by key and velocity, playback transposed by resampling,
// a short attack, a hold for the note's length and an exponential release, at most kMaxVoices at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace nv::player {

inline constexpr std::size_t kMaxVoices = 64;
inline constexpr double kAttackSeconds = 0.003;
inline constexpr double kReleaseSeconds = 0.6;  // the voice is cut at its end, exp(-5) below full level
inline constexpr double kReleaseTauSeconds = 0.12;
inline constexpr double kMinHoldSeconds = 0.05;
inline constexpr float kSampleFullScale = 32767.0f;

// One recorded note, 16-bit stereo (both lists the same length).
struct Sample {
  std::vector<int16_t> left;
  std::vector<int16_t> right;
};

struct SampleRegion {
  std::shared_ptr<const Sample> sample;
  uint8_t pitch = 0;  // MIDI key the sample was recorded at
  uint8_t lokey = 0;
  uint8_t hikey = 0;
  uint8_t lovel = 0;
  uint8_t hivel = 0;
};

// The loaded bank; never changed once published.
struct SoundBank {
  std::vector<SampleRegion> regions;  // in the order the sampler searches them
  uint32_t rate = 0;                  // Hz of every sample
};

struct RegionChoice {
  const Sample* sample = nullptr;  // owned by the bank, which outlives every voice
  double ratio = 1.0;              // transposition factor
  float gain = 1.0f;
};

// The first region covering the key whose velocity range's middle is nearest; nothing when no region
// covers the key.
std::optional<RegionChoice> find_region(const std::vector<SampleRegion>& regions, uint8_t key, uint8_t velocity);

// The stereo value of 16-bit lists (a Sample or a Recording) at a fractional frame, linearly
// interpolated; silence outside them. Audio thread.
template <class Frames>
std::pair<float, float> sample_at(const Frames& s, double x) {
  const std::size_t n = std::min(s.left.size(), s.right.size());
  if (!(x >= 0) || std::floor(x) + 1 >= static_cast<double>(n)) return {0.0f, 0.0f};
  const auto i = static_cast<std::size_t>(x);
  const auto f = static_cast<float>(x - static_cast<double>(i));
  auto lerp = [&](const std::vector<int16_t>& c) {
    const float a = c[i] / kSampleFullScale;
    const float b = c[i + 1] / kSampleFullScale;
    return a + (b - a) * f;
  };
  return {lerp(s.left), lerp(s.right)};
}

struct Voice {
  const Sample* sample = nullptr;
  double position = 0;  // sample frames
  double step = 1;      // sample frames per output frame
  uint64_t delay_frames = 0;
  double age = 0;  // output frames rendered
  double hold = 0;
  double attack = 0;
  double release = 0;
  double tau = 0;
  float gain = 1.0f;
};

struct Sampler {
  explicit Sampler(uint32_t output_rate);
  std::vector<Voice> voices;  // reserved for kMaxVoices
  uint32_t sample_rate = 0;
};

// Adds a voice, stealing the last of the oldest when kMaxVoices sound. Audio thread: allocates nothing.
void start_voice(Sampler& sampler, const RegionChoice& choice, uint32_t bank_rate, uint64_t delay_frames,
                 double length_ms);

// Adds every voice into the buffers and removes the voices that ended. Audio thread.
void render_voices(Sampler& sampler, float* left, float* right, std::size_t frames);

}  // namespace nv::player
