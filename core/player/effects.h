// The piano's small room and the output's ceiling: a Freeverb-style reverb (eight damped feedback
// combs in parallel, four allpasses in series) and a limiter with a hard clip at full scale.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nv::player {

inline constexpr uint32_t kReverbBaseRate = 44100;  // Hz the delay lengths below are given at
inline constexpr std::array<int, 8> kCombLengths = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
inline constexpr std::array<int, 4> kAllpassLengths = {556, 441, 341, 225};
inline constexpr int kRightSpread = 23;  // samples added to every right-side delay, at any rate
inline constexpr float kLimiterCeiling = 0.63f;

struct Comb {
  std::vector<float> buffer;
  std::size_t index = 0;
  float filter_store = 0;
};

struct Allpass {
  std::vector<float> buffer;
  std::size_t index = 0;
};

struct Reverb {
  std::array<Comb, 8> combs;
  std::array<Allpass, 4> allpasses;
};

// All buffers are made here; processing allocates nothing.
Reverb reverb_new(uint32_t rate, int spread);
// One sample in, one out. Audio thread.
float reverb_process(Reverb& reverb, float x);

struct Limiter {
  float gain = 1.0f;
  float attack = 0;   // coefficient while the gain falls (2 ms)
  float release = 0;  // while it rises (200 ms)
};

Limiter limiter_new(uint32_t rate);
// Keeps the frames' peak under the ceiling and clips at +-1. Audio thread.
void limit(Limiter& limiter, float* left, float* right, std::size_t frames);

}  // namespace nv::player
