// A small WAV reader and writer for the command-line tools: PCM 8/16/24/32-bit and 32/64-bit float in,
// 16-bit PCM or 32-bit float out, channels kept apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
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

// The largest WAV file: its sizes are 32-bit.
inline constexpr uint64_t kMaxWavBytes = 0xFFFFFFFFu;

// Reads a regular file of at most kMaxWavBytes. A channel count or rate that the stretch engine does not
// take is refused here, from the header, before any sample is read.
Result<Audio> read_wav(const std::filesystem::path& path);

// Writes a WAV file of a known length as its samples come, through a temporary file beside it that takes
// its place once every frame is in (a failed or abandoned write leaves nothing behind). 32-bit float
// samples when `as_float`, otherwise 16-bit PCM (rounded, clipped).
class WavWriter {
 public:
  static Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path, std::size_t channels,
                                                   uint32_t rate, bool as_float, std::size_t frames);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // The first `keep` frames of each channel.
  Status append(const std::vector<std::vector<float>>& channels, std::size_t keep);
  // Every announced frame must be in.
  Status finish();

 private:
  WavWriter() = default;
  std::filesystem::path path_, temp_;
  std::FILE* file_ = nullptr;
  bool as_float_ = false;
  std::size_t remaining_ = 0;  // frames still to come
  std::string chunk_;          // one append's bytes
};

// The whole file at once, through WavWriter.
Status write_wav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels, uint32_t rate,
                 bool as_float);

}  // namespace nv::wav
