// Fuzzes audio decoding from memory. The first byte picks the container hint, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/audio/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kHints[] = {"ogg", "wav", "flac", "mp3", "m4a", "aac", "opus", ""};
  if (size == 0) return 0;
  std::string_view hint = kHints[data[0] % std::size(kHints)];
  auto audio = nv::decode_memory({data + 1, size - 1}, hint);
  if (!audio) {
    if (audio.error().message().empty()) std::abort();  // every failure says why
    return 0;
  }
  if (audio->channels.empty() || audio->channels.size() > nv::kMaxDecodedChannels) std::abort();
  if (audio->channels.front().empty()) std::abort();
  if (audio->sample_rate == 0 || audio->sample_rate > nv::kMaxDecodedSampleRateHz) std::abort();
  return 0;
}
