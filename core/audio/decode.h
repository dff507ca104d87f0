// Whole-file audio decoding into plain sample vectors: from a path, or from bytes already in memory.
// WAV, FLAC, MP3, Ogg Vorbis/Opus and AAC (ADTS, MP4/M4A) among others; the first audio track only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/audio/decoded_audio.h"
#include "core/error.h"

namespace nv {

// Streams outside these bounds are refused with a message instead of being decoded (and later handed
// to a converter that would plan transforms sized by the rate).
inline constexpr uint32_t kMaxDecodedSampleRateHz = 768000;
inline constexpr int kMaxDecodedChannels = 64;

// Something the decoder can read and seek: an open file or a byte buffer.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Reads up to `size` bytes; returns the count read, 0 at the end, or a negative errno value.
  virtual int64_t read(uint8_t* buffer, size_t size) = 0;
  // Moves to `offset` from SEEK_SET/SEEK_CUR/SEEK_END; returns the new position or a negative errno.
  virtual int64_t seek(int64_t offset, int whence) = 0;
  // Total length in bytes, or a negative errno when unknown.
  virtual int64_t size() = 0;
};

// A source over bytes the caller keeps alive for the duration of the decoding.
class MemorySource final : public MediaSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int64_t read(uint8_t* buffer, size_t size) override;
  int64_t seek(int64_t offset, int whence) override;
  int64_t size() override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Decodes the first audio track of the source. `hint` is a file extension without its dot ("ogg",
// "m4a"): it guides the probing of the container, the data decides. Failures of the container or codec
// layer say what failed with that layer's reason in parentheses ("unrecognised or damaged audio file
// (Invalid data found when processing input)"); "no decodable audio track" when no track is audio;
// "file contains no audio" when not a single sample came out. Malformed packets are skipped.
Result<DecodedAudio> decode_source(MediaSource& source, std::optional<std::string_view> hint);

// Opens the file ("open {path}" with the system's error as the cause on failure) and decodes it with
// its extension as the hint.
Result<DecodedAudio> decode_file(const std::filesystem::path& path);

// Decodes bytes in memory; the sample banks' files are Ogg, hence the default hint.
Result<DecodedAudio> decode_memory(std::span<const uint8_t> bytes, std::string_view hint = "ogg");

}  // namespace nv
