// Decoded audio: one vector of 32-bit float samples per channel, and the sample rate.
#pragma once

#include <cstdint>
#include <vector>

namespace nv {

struct DecodedAudio {
  std::vector<std::vector<float>> channels;
  uint32_t sample_rate = 0;
};

}  // namespace nv
