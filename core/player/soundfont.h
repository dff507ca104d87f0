// The sampled piano's sound bank on disk: manifest.json with its regions and the compressed sample
// files, decoded in parallel at start-up, normalised to one peak and kept as 16-bit stereo.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/player/sampler.h"

namespace nv::player {

// Peak of the whole bank after normalisation.
inline constexpr float kBankPeak = 0.9f;

struct ManifestRegion {
  std::string file;  // relative to the soundfont folder
  uint8_t pitch = 0;
  uint8_t lokey = 0;
  uint8_t hikey = 0;
  uint8_t lovel = 0;
  uint8_t hivel = 0;
};

struct Manifest {
  std::vector<ManifestRegion> samples;
  uint32_t rate = 0;  // Hz of every sample file
};

// Reads the manifest's text (objects, or the same fields as positional arrays).
Result<Manifest> parse_soundfont_manifest(std::string_view text);

struct DecodedRegion {
  ManifestRegion region;
  std::vector<float> left;
  std::vector<float> right;  // a copy of left for a mono file
};

// Decodes one chunk's sample files in order; the body of one worker.
std::vector<Result<DecodedRegion>> decode_sample_files(const std::filesystem::path& folder,
                                                       const std::vector<ManifestRegion>& chunk);

// The regions cut into at most `workers` consecutive chunks of ceil(n / workers).
std::vector<std::vector<ManifestRegion>> chunk_regions(const std::vector<ManifestRegion>& regions, unsigned workers);

// One worker thread per chunk; the first failed region in manifest order is the error.
Result<std::vector<DecodedRegion>> decode_samples_parallel(const std::filesystem::path& folder,
                                                           const std::vector<ManifestRegion>& regions);

// 16-bit conversion of a normalised sample: trunc(clamp(x * 32767)); NaN becomes 0.
int16_t to_i16(float x);

// Reads, decodes and normalises the bank in the folder.
Result<std::shared_ptr<const SoundBank>> load_sound_bank(const std::filesystem::path& folder);

// The set-once slot the loader publishes the bank in; the render callback reads it without a lock.
class SoundBankSlot {
 public:
  SoundBankSlot() = default;
  SoundBankSlot(const SoundBankSlot&) = delete;
  SoundBankSlot& operator=(const SoundBankSlot&) = delete;
  ~SoundBankSlot() { delete bank_.load(); }
  // False when the slot was already filled (the bank given is dropped).
  bool set(std::shared_ptr<const SoundBank> bank);
  // Null until filled. Audio thread.
  const SoundBank* get() const {
    const auto* p = bank_.load(std::memory_order_acquire);
    return p ? p->get() : nullptr;
  }

 private:
  std::atomic<const std::shared_ptr<const SoundBank>*> bank_{nullptr};
};

// The "soundfont" thread's body: loads and publishes, or logs ERROR "soundfont: {}".
void load_soundfont(const std::filesystem::path& folder, SoundBankSlot& slot);

}  // namespace nv::player
