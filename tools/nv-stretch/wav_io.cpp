// WAV reading and writing for the command-line tools.
#include "tools/nv-stretch/wav_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "core/util.h"

namespace nv::wav {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

Result<Audio> read_wav(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return tl::unexpected(bytes.error());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  const std::size_t size = bytes->size();
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    return failf("{}: not a RIFF WAVE file", path.string());
  }
  uint16_t format = 0, channels = 0, bits = 0, align = 0;
  uint32_t rate = 0;
  const unsigned char* samples = nullptr;
  std::size_t sample_bytes = 0;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= size) {
    const unsigned char* chunk = data + pos;
    const std::size_t length = le32(chunk + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = std::min(length, size - body);  // a cut-off data chunk keeps what is there
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (available < 16) return failf("{}: short format chunk", path.string());
      format = le16(data + body);
      channels = le16(data + body + 2);
      rate = le32(data + body + 4);
      align = le16(data + body + 12);
      bits = le16(data + body + 14);
      if (format == kFormatExtensible) {
        if (available < 26) return failf("{}: short extensible format chunk", path.string());
        format = le16(data + body + 24);
      }
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      samples = data + body;
      sample_bytes = available;
    }
    pos = body + length + (length & 1);
    if (pos < body) break;  // overflow on a corrupt length
  }
  if (!have_fmt) return failf("{}: no format chunk", path.string());
  if (samples == nullptr) return failf("{}: no data chunk", path.string());
  if (channels == 0 || rate == 0) return failf("{}: {} channels at {} Hz", path.string(), channels, rate);
  const bool is_float = format == kFormatFloat && (bits == 32 || bits == 64);
  const bool is_pcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  if (!is_float && !is_pcm) return failf("{}: unsupported sample format {} with {} bits", path.string(), format, bits);
  const std::size_t width = bits / 8;
  if (align != width * channels) return failf("{}: block alignment {} does not match", path.string(), align);

  Audio audio;
  audio.rate = rate;
  audio.is_float = is_float;
  audio.bits = bits;
  const std::size_t frames = sample_bytes / align;
  audio.channels.assign(channels, std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      const unsigned char* p = samples + i * align + c * width;
      float v = 0.0f;
      if (is_float && bits == 32) {
        uint32_t u = le32(p);
        std::memcpy(&v, &u, 4);
      } else if (is_float) {
        uint64_t u = static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
        double d = 0.0;
        std::memcpy(&d, &u, 8);
        v = static_cast<float>(d);
      } else if (bits == 8) {
        v = (static_cast<float>(p[0]) - 128.0f) / 128.0f;
      } else if (bits == 16) {
        v = static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
      } else if (bits == 24) {
        const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                               static_cast<uint32_t>(p[2]) << 24) >>
                          8;
        v = static_cast<float>(s) / 8388608.0f;
      } else {
        v = static_cast<float>(static_cast<double>(static_cast<int32_t>(le32(p))) / 2147483648.0);
      }
      audio.channels[c][i] = v;
    }
  }
  return audio;
}

Status write_wav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels, uint32_t rate,
                 bool as_float) {
  const auto count = static_cast<uint16_t>(channels.size());
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  const uint16_t width = as_float ? 4 : 2;
  const std::size_t data_bytes = frames * count * width;
  if (count == 0 || data_bytes > 0xFFFFFFFFu - 64) return failf("{}: cannot write {} frames", path.string(), frames);
  std::string out;
  out.reserve(data_bytes + 64);
  out += "RIFF";
  put32(out, static_cast<uint32_t>(36 + data_bytes));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, as_float ? kFormatFloat : kFormatPcm);
  put16(out, count);
  put32(out, rate);
  put32(out, rate * count * width);
  put16(out, static_cast<uint16_t>(count * width));
  put16(out, static_cast<uint16_t>(width * 8));
  out += "data";
  put32(out, static_cast<uint32_t>(data_bytes));
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& ch : channels) {
      const float v = ch[i];
      if (as_float) {
        uint32_t u = 0;
        std::memcpy(&u, &v, 4);
        put32(out, u);
      } else {
        const float clipped = std::isnan(v) ? 0.0f : std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
        put16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(clipped))));
      }
    }
  }
  return write_file_atomic(path, out);
}

}  // namespace nv::wav
