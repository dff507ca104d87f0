// Reverb and limiter.
#include "core/player/effects.h"

#include <algorithm>
#include <cmath>

namespace nv::player {

namespace {

// Delays samples through buffers sized for the stream's rate, then holds stereo peaks down with
// one gain shared by both sides. reverb_process indexes a buffer before testing for its end, so it
// relies on reverb_new having made each one at least a sample long. Filter memory and gain live in
// the caller's struct, so successive samples must go through the same one in order.
std::size_t scaled_length(int base, uint32_t rate, int spread) {
  // 1116 at 48000 Hz rounds to 1215, and a spread of 23 makes it 1238.
  const long n = std::lround(static_cast<double>(base) * rate / kReverbBaseRate) + spread;
  return static_cast<std::size_t>(std::max(n, 1L));
}

constexpr float kCombDamp = 0.35f;       // share of the previous filtered value
constexpr float kCombFeedback = 0.78f;
constexpr float kReverbInputGain = 0.015f;
constexpr float kAllpassFeedback = 0.5f;

}  // namespace

Reverb reverb_new(uint32_t rate, int spread) {
  Reverb r;
  for (std::size_t i = 0; i < r.combs.size(); ++i) r.combs[i].buffer.assign(scaled_length(kCombLengths[i], rate, spread), 0.0f);
  for (std::size_t i = 0; i < r.allpasses.size(); ++i)
    r.allpasses[i].buffer.assign(scaled_length(kAllpassLengths[i], rate, spread), 0.0f);
  return r;
}

float reverb_process(Reverb& reverb, float x) {
  float out = 0;
  for (Comb& c : reverb.combs) {
    const float d = c.buffer[c.index];
    c.filter_store = d * (1.0f - kCombDamp) + c.filter_store * kCombDamp;
    c.buffer[c.index] = x * kReverbInputGain + c.filter_store * kCombFeedback;
    if (++c.index == c.buffer.size()) c.index = 0;
    out += d;
  }
  for (Allpass& a : reverb.allpasses) {
    const float d = a.buffer[a.index];
    // out is still this stage's input here, so the write must come before out is replaced below.
    a.buffer[a.index] = out + d * kAllpassFeedback;
    if (++a.index == a.buffer.size()) a.index = 0;
    out = d - out;
  }
  return out;
}

Limiter limiter_new(uint32_t rate) {
  Limiter l;
  l.attack = static_cast<float>(std::exp(-1.0 / (rate * 0.002)));
  l.release = static_cast<float>(std::exp(-1.0 / (rate * 0.2)));
  return l;
}

void limit(Limiter& lim, float* left, float* right, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    float peak = 0;
    for (float v : {left[i], right[i]}) {
      // Skipping NaN keeps one bad sample from turning the carried gain into NaN.
      if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    }
    const float wanted = peak > kLimiterCeiling ? kLimiterCeiling / peak : 1.0f;
    const float coefficient = lim.gain <= wanted ? lim.release : lim.attack;
    // The gap to wanted shrinks by the coefficient each frame. A peak of 0.9 aims at 0.7, and
    // until the gain gets there the clamp bounds the output.
    lim.gain = wanted + coefficient * (lim.gain - wanted);
    left[i] = std::clamp(left[i] * lim.gain, -1.0f, 1.0f);
    right[i] = std::clamp(right[i] * lim.gain, -1.0f, 1.0f);
  }
}

}  // namespace nv::player
