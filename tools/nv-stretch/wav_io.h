// A small WAV reader and writer for the command-line tools: PCM 8/16/24/32-bit and 32/64-bit float in,
// 16-bit PCM or 32-bit float out, channels kept apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"

namespace nv::wav {

struct Audio {
  uint32_t rate = 0;
  bool is_float = false;                     // samples were floating point
  uint16_t bits = 0;                         // bits per sample as stored
  std::vector<std::vector<float>> channels;  // full scale = 1.0
};

Result<Audio> read_wav(const std::filesystem::path& path);

// Writes 32-bit float samples when `as_float`, otherwise 16-bit PCM (rounded, clipped).
Status write_wav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels, uint32_t rate,
                 bool as_float);

}  // namespace nv::wav
