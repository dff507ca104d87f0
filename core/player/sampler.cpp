// Sampler voices: region choice, voice start with stealing, and rendering with the envelope.
#include "core/player/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nv::player {

// Plays the piano as a pool of voices: a region is chosen for the note, start_voice turns the
// choice into a voice timed in output frames, and render_voices mixes the voices and drops those
// that ended. The choice doubles the velocity and compares it with lovel + hivel, which keeps the
// distance to the range's middle in integers; a tie stays with the earlier region. Velocity 64 is
// 65 away from the range 0 to 63 and 63 away from 64 to 127, so the second wins.
std::optional<RegionChoice> find_region(const std::vector<SampleRegion>& regions, uint8_t key, uint8_t velocity) {
  const SampleRegion* best = nullptr;
  int best_distance = 0;
  for (const SampleRegion& r : regions) {
    if (key < r.lokey || key > r.hikey) continue;
    const int distance = std::abs(2 * int{velocity} - int{r.lovel} - int{r.hivel});
    if (!best || distance < best_distance) {
      best = &r;
      best_distance = distance;
    }
  }
  if (!best || !best->sample) return std::nullopt;
  const double v = velocity / 127.0;
  // A key 12 semitones above the recorded pitch gives a ratio of 2. The gain runs from 0.27 at
  // velocity 0 to 1.0 at 127.
  return RegionChoice{best->sample.get(), std::exp2((int{key} - int{best->pitch}) / 12.0),
                      static_cast<float>(0.73 * v * v + 0.27)};
}

Sampler::Sampler(uint32_t output_rate) : sample_rate(output_rate) { voices.reserve(kMaxVoices); }

void start_voice(Sampler& sampler, const RegionChoice& choice, uint32_t bank_rate, uint64_t delay_frames,
                 double length_ms) {
  if (!choice.sample || sampler.sample_rate == 0) return;
  auto& voices = sampler.voices;
  if (voices.size() >= kMaxVoices) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < voices.size(); ++i) {
      if (voices[i].age >= voices[oldest].age) oldest = i;
    }
    // The last voice fills the gap, so nothing is shifted and the push below stays within the
    // reserved capacity.
    voices[oldest] = voices.back();
    voices.pop_back();
  }
  const double rate = sampler.sample_rate;
  Voice v;
  v.sample = choice.sample;
  // Corrects the rate and transposes in one factor: a 44100 Hz bank on a 48000 Hz stream, one
  // octave up, steps 1.8375 frames.
  v.step = static_cast<double>(bank_rate) / rate * choice.ratio;
  v.delay_frames = delay_frames;
  // A NaN length holds for the minimum.
  v.hold = std::max(std::isnan(length_ms) ? 0.0 : length_ms / 1000.0, kMinHoldSeconds) * rate;
  v.attack = kAttackSeconds * rate;
  v.release = kReleaseSeconds * rate;
  v.tau = kReleaseTauSeconds * rate;
  v.gain = choice.gain;
  voices.push_back(v);
}

void render_voices(Sampler& sampler, float* left, float* right, std::size_t frames) {
  for (Voice& v : sampler.voices) {
    // A delay may span several blocks: 5000 frames with blocks of 4096 leave 904, so the voice
    // starts at index 904 of the second block.
    const uint64_t d = std::min<uint64_t>(v.delay_frames, frames);
    v.delay_frames -= d;
    const Sample& s = *v.sample;
    const double length = static_cast<double>(std::min(s.left.size(), s.right.size()));
    const double end = v.attack + v.hold + v.release;
    for (std::size_t i = d; i < frames && v.age < end && std::floor(v.position) + 1 < length; ++i) {
      double env;
      if (v.age < v.attack) {
        env = v.age / v.attack;
      } else if (v.age < v.attack + v.hold) {
        env = 1.0;
      } else {
        env = std::exp(-(v.age - v.attack - v.hold) / v.tau);
      }
      const float e = static_cast<float>(std::clamp(env, 0.0, 1.0)) * v.gain;
      const auto [l, r] = sample_at(s, v.position);
      left[i] += l * e;
      right[i] += r * e;
      v.position += v.step;
      v.age += 1;
    }
  }
  // Tests the same two limits as the loop above, so a voice that stopped inside this block leaves
  // now.
  auto ended = [](const Voice& v) {
    const double length = static_cast<double>(std::min(v.sample->left.size(), v.sample->right.size()));
    return v.age >= v.attack + v.hold + v.release || std::floor(v.position) + 1 >= length;
  };
  auto& voices = sampler.voices;
  voices.erase(std::remove_if(voices.begin(), voices.end(), ended), voices.end());
}

}  // namespace nv::player
