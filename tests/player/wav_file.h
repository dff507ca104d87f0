// 16-bit PCM WAV files written by the sound tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace nv::testing {

// Writes interleaved samples behind a 44-byte header, replacing an existing file. Numbers go out
// in the machine's own byte order, so the host has to be little-endian, as WAV is.
inline void write_wav(const std::filesystem::path& path, int channels, const std::vector<int16_t>& interleaved,
                      uint32_t rate = 48000) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(interleaved.size() * 2);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36; three mono samples give 42.
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(rate);
  u32(rate * 2 * static_cast<uint32_t>(channels));
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(interleaved.data()), bytes);
}

}  // namespace nv::testing
