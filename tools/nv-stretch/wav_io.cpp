// WAV reading and writing for the command-line tools.
#include "tools/nv-stretch/wav_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "core/util.h"
#include "stretch/stretch_engine.h"

namespace nv::wav {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint32_t kMinRate = 1000;  // Hz

// Widens each byte before shifting, so a top byte of 0x80 or more never lands in the sign bit of
// an int. The caller must have checked that four bytes are there.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Appends low byte first whatever the machine's byte order: 0x01020304 goes out as 04 03 02 01.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// Loads the whole file, walks its chunks to find the format and the samples, and validates only
// after the walk, so the two chunks may come in either order. If a chunk kind is repeated, the
// last one counts. Samples come back as one float vector per channel, integer formats scaled to -1
// up to just under 1.
Result<Audio> read_wav(const std::filesystem::path& path) {
  auto bytes = read_file(path, kMaxWavBytes);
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
  // A chunk needs its 8-byte header; fewer trailing bytes end the walk. This condition also keeps
  // size - body below from going negative.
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
      // The extensible form carries the actual format code in the first two bytes of its
      // sub-format field, 24 bytes into the chunk, hence the minimum of 26.
      if (format == kFormatExtensible) {
        if (available < 26) return failf("{}: short extensible format chunk", path.string());
        format = le16(data + body + 24);
      }
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      samples = data + body;
      sample_bytes = available;
    }
    // Chunks are padded to an even length and the pad byte is not counted in the length: a 5-byte
    // body moves the position by 6.
    pos = body + length + (length & 1);
    if (pos < body) break;  // overflow on a corrupt length
  }
  if (!have_fmt) return failf("{}: no format chunk", path.string());
  if (samples == nullptr) return failf("{}: no data chunk", path.string());
  if (channels == 0 || channels > stretch::kMaxChannels)
    return failf("{}: {} channels; 1 to {} can be stretched", path.string(), channels, stretch::kMaxChannels);
  if (rate < kMinRate || rate > stretch::kMaxSampleRate)
    return failf("{}: a sample rate of {} Hz; {} to {} Hz can be stretched", path.string(), rate, kMinRate,
                 stretch::kMaxSampleRate);
  const bool is_float = format == kFormatFloat && (bits == 32 || bits == 64);
  const bool is_pcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  if (!is_float && !is_pcm) return failf("{}: unsupported sample format {} with {} bits", path.string(), format, bits);
  const std::size_t width = bits / 8;
  // Samples must be packed with no padding, as the reading loop steps by width inside a frame.
  // With at least one channel and 8 bits ensured above, this also makes align nonzero for the
  // division below.
  if (align != width * channels) return failf("{}: block alignment {} does not match", path.string(), align);

  Audio audio;
  audio.rate = rate;
  audio.is_float = is_float;
  audio.bits = bits;
  // An incomplete last frame is dropped: 10 bytes of 16-bit stereo, 4 bytes a frame, give 2
  // frames.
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
        // 8-bit samples are unsigned with silence at 128: 0 becomes -1 and 255 about 0.992.
        v = (static_cast<float>(p[0]) - 128.0f) / 128.0f;
      } else if (bits == 16) {
        v = static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
      } else if (bits == 24) {
        // The three bytes go into the top of a 32-bit word, so that shifting back down by 8
        // extends the sign: FF FF FF becomes 0xFFFFFF00, then -1.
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

// Writes the header at once from the promised frame count, so nothing has to be patched later;
// append must then supply exactly that many frames before finish. Output goes to a temporary file,
// which the destructor removes if any step fails.
Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path, std::size_t channels,
                                                     uint32_t rate, bool as_float, std::size_t frames) {
  const uint16_t width = as_float ? 4 : 2;
  // Computed in double so that a huge frame count cannot wrap around and pass the limit. The 64
  // bytes held back cover the 44-byte header.
  const double data_bytes = static_cast<double>(frames) * static_cast<double>(channels) * width;
  if (channels == 0 || channels > 0xFFFF || data_bytes > static_cast<double>(kMaxWavBytes) - 64)
    return failf("{}: cannot write {} frames of {} channels in a WAV file", path.string(), frames, channels);
  std::unique_ptr<WavWriter> w(new WavWriter());
  w->path_ = path;
  w->as_float_ = as_float;
  w->remaining_ = frames;
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // In the target's own folder, because rename cannot cross file systems: out.wav is built as
  // .out.wav. plus six random characters.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return failf("{}: {}", path.string(), std::strerror(errno));
  // Set only once mkstemp has created the file, so the destructor never unlinks a name this writer
  // does not own.
  w->temp_ = tmpl;
  ::fchmod(fd, 0644);
  w->file_ = ::fdopen(fd, "wb");
  if (w->file_ == nullptr) {
    ::close(fd);
    return failf("{}: {}", path.string(), std::strerror(errno));
  }
  const auto count = static_cast<uint16_t>(channels);
  const auto data = static_cast<uint32_t>(data_bytes);
  std::string header = "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 44 header bytes less 8 is 36.
  put32(header, 36 + data);
  header += "WAVEfmt ";
  put32(header, 16);
  put16(header, as_float ? kFormatFloat : kFormatPcm);
  put16(header, count);
  put32(header, rate);
  put32(header, rate * count * width);
  put16(header, static_cast<uint16_t>(count * width));
  put16(header, static_cast<uint16_t>(width * 8));
  header += "data";
  put32(header, data);
  if (std::fwrite(header.data(), 1, header.size(), w->file_) != header.size())
    return failf("write {}: {}", path.string(), std::strerror(errno));
  return w;
}

// After a successful finish both members are cleared and nothing happens here; otherwise the
// partial file is closed and deleted.
WavWriter::~WavWriter() {
  if (file_ != nullptr) std::fclose(file_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Interleaves the first keep frames of each channel, ignoring frames beyond the promised count.
// Every channel must hold that many samples, and their number must match the one given to create.
Status WavWriter::append(const std::vector<std::vector<float>>& channels, std::size_t keep) {
  keep = std::min(keep, remaining_);
  chunk_.clear();
  for (std::size_t i = 0; i < keep; ++i) {
    for (const auto& ch : channels) {
      const float v = ch[i];
      if (as_float_) {
        uint32_t u = 0;
        std::memcpy(&u, &v, 4);
        put32(chunk_, u);
      } else {
        // Full scale 1.0 would give 32768, one more than 16 bits hold, so it is clipped to 32767.
        // NaN passes through clamp unchanged and is therefore made silence first.
        const float clipped = std::isnan(v) ? 0.0f : std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
        put16(chunk_, static_cast<uint16_t>(static_cast<int16_t>(std::lround(clipped))));
      }
    }
  }
  if (std::fwrite(chunk_.data(), 1, chunk_.size(), file_) != chunk_.size())
    return failf("write {}: {}", path_.string(), std::strerror(errno));
  remaining_ -= keep;
  return {};
}

// Data is forced to disk before the rename, so the target path shows either its previous content
// or the complete new file.
Status WavWriter::finish() {
  if (remaining_ != 0) return failf("write {}: {} frames missing", path_.string(), remaining_);
  const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  // Closes even when flushing failed; clearing file_ then stops the destructor from closing it
  // again.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed || ::rename(temp_.c_str(), path_.c_str()) != 0)
    return failf("write {}: {}", path_.string(), std::strerror(errno));
  temp_.clear();
  return {};
}

// The first channel sets the frame count, so the others must be at least as long. No channels is
// an error from create; channels without samples give a file with just a header.
Status write_wav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels, uint32_t rate,
                 bool as_float) {
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  auto writer = WavWriter::create(path, channels.size(), rate, as_float, frames);
  if (!writer) return tl::unexpected(writer.error());
  if (auto r = (*writer)->append(channels, frames); !r) return r;
  return (*writer)->finish();
}

}  // namespace nv::wav
