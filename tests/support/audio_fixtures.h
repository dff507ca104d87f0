// Audio fixtures made by the tests themselves: tones, WAV files written in code, and other formats
// encoded from them with the ffmpeg command-line tool.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace nv::testing {

namespace fs = std::filesystem;

inline std::vector<float> tone(double hz, uint32_t rate, size_t frames, double amplitude = 0.5) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

inline void put_u16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
inline void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A WAV file with any header values (absurd ones included) and the given data bytes.
inline std::string wav_bytes(uint16_t format_tag, uint16_t channels, uint32_t rate, uint16_t bits,
                             const std::string& data) {
  std::string s = "RIFF";
  put_u32(s, static_cast<uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  put_u32(s, 16);
  put_u16(s, format_tag);
  put_u16(s, channels);
  put_u32(s, rate);
  put_u32(s, rate * channels * (bits / 8));
  put_u16(s, static_cast<uint16_t>(channels * (bits / 8)));
  put_u16(s, bits);
  s += "data";
  put_u32(s, static_cast<uint32_t>(data.size()));
  return s + data;
}

// 16-bit PCM WAV bytes of interleaved samples.
inline std::string pcm16_wav_bytes(const std::vector<int16_t>& interleaved, uint16_t channels, uint32_t rate) {
  std::string data;
  for (int16_t v : interleaved) put_u16(data, static_cast<uint16_t>(v));
  return wav_bytes(1, channels, rate, 16, data);
}

// 32-bit float WAV bytes of interleaved channels of equal length.
inline std::string float_wav_bytes(const std::vector<std::vector<float>>& channels, uint32_t rate) {
  std::string data;
  size_t frames = channels.empty() ? 0 : channels[0].size();
  data.resize(frames * channels.size() * 4);
  size_t k = 0;
  for (size_t i = 0; i < frames; ++i)
    for (const auto& c : channels) {
      std::memcpy(data.data() + k, &c[i], 4);
      k += 4;
    }
  return wav_bytes(3, static_cast<uint16_t>(channels.size()), rate, 32, data);
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs ffmpeg quietly with the given arguments (paths the tests made, no quoting needed beyond '').
inline void ffmpeg(const std::string& args) {
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline double rms_difference(const std::vector<float>& a, const std::vector<float>& b) {
  size_t n = std::min(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return n ? std::sqrt(sum / n) : 0;
}

// The frequency of a tone from its rising zero crossings, interpolated between samples.
inline double tone_frequency(const std::vector<float>& x, uint32_t rate, size_t from, size_t to) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      double t = (i - 1) + x[i - 1] / (double(x[i - 1]) - x[i]);
      if (first < 0) first = t;
      else ++crossings;
      last = t;
    }
  }
  return crossings > 0 ? crossings * rate / (last - first) : 0;
}

}  // namespace nv::testing
