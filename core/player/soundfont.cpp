// Sound bank loading: manifest reading, parallel decoding, normalisation and publication.
#include "core/player/soundfont.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/audio/decode.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/panic.h"

namespace nv::player {

namespace {

// Loads the piano's samples from a folder and publishes them as one bank. load_soundfont drives
// the work: the manifest is parsed, its files are decoded in parallel, the loudest value of the
// whole bank sets one scale, and the 16-bit result goes into the slot. Errors come back as Result
// values up to load_soundfont, which logs them and leaves the slot as it was. The manifest's order
// is kept throughout, because find_region settles ties by it.
constexpr const char* kLogTarget = "norvane_core::player";
// Used when hardware_concurrency returns 0, its answer when the number of threads is not known.
constexpr unsigned kFallbackWorkers = 4;

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("{}", std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a region either as an array of six values in fixed order or as an object with the same
// names. The array "a.ogg", 60, 58, 62, 0, 127 means pitch 60, keys 58 to 62 and every velocity up
// to 127. The first bad field ends the parse with its error.
Result<ManifestRegion> parse_region(const Json& v) {
  ManifestRegion r;
  if (v.is_array()) {
    static constexpr const char* kFields[] = {"file", "pitch", "lokey", "hikey", "lovel", "hivel"};
    if (v.size() != 6) return failf("invalid length {}, expected struct Region with 6 elements", v.size());
    auto s = read_string(v[0]);
    if (!s) return tl::unexpected(s.error());
    r.file = *s;
    // The file name has no slot here, so slot i takes element i + 1 and is named by kFields[i +
    // 1]. Both lists must keep the same order.
    uint8_t* slots[] = {&r.pitch, &r.lokey, &r.hikey, &r.lovel, &r.hivel};
    for (std::size_t i = 0; i < 5; ++i) {
      auto n = read_u8(v[i + 1]);
      if (!n) return tl::unexpected(n.error().context(fmt::format("field `{}`", kFields[i + 1])));
      *slots[i] = *n;
    }
    return r;
  }
  auto f = JsonFields::of(v, "Region");
  if (!f) return tl::unexpected(f.error());
  auto file = f->string("file");
  if (!file) return tl::unexpected(file.error());
  r.file = *file;
  const std::pair<const char*, uint8_t*> fields[] = {
      {"pitch", &r.pitch}, {"lokey", &r.lokey}, {"hikey", &r.hikey}, {"lovel", &r.lovel}, {"hivel", &r.hivel}};
  for (auto [name, slot] : fields) {
    auto n = f->u8(name);
    if (!n) return tl::unexpected(n.error());
    *slot = *n;
  }
  return r;
}

}  // namespace

// Takes the manifest as a two-element array, samples then rate, or as an object. One bad region
// rejects the whole manifest, while an empty list passes here and is refused by load_sound_bank.
Result<Manifest> parse_soundfont_manifest(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return tl::unexpected(json.error());
  Manifest m;
  // Points at the list instead of copying it, so json has to stay alive until the loop below is
  // done.
  const Json* samples = nullptr;
  if (json->is_array()) {
    if (json->size() != 2) return failf("invalid length {}, expected struct Manifest with 2 elements", json->size());
    samples = &(*json)[0];
    auto rate = read_u32((*json)[1]);
    if (!rate) return tl::unexpected(rate.error());
    m.rate = *rate;
  } else {
    auto f = JsonFields::of(*json, "Manifest");
    if (!f) return tl::unexpected(f.error());
    auto s = f->require("samples");
    if (!s) return tl::unexpected(s.error());
    samples = *s;
    auto rate = f->u32("rate");
    if (!rate) return tl::unexpected(rate.error());
    m.rate = *rate;
  }
  if (!samples->is_array()) return failf("invalid type: {}, expected a sequence", describe_json_value(*samples));
  for (const Json& v : *samples) {
    auto r = parse_region(v);
    if (!r) return tl::unexpected(r.error());
    m.samples.push_back(std::move(*r));
  }
  return m;
}

// Gives one result per region in the order of the chunk. A file that fails leaves its error in its
// place and the rest are still decoded.
std::vector<Result<DecodedRegion>> decode_sample_files(const std::filesystem::path& folder,
                                                       const std::vector<ManifestRegion>& chunk) {
  std::vector<Result<DecodedRegion>> out;
  out.reserve(chunk.size());
  for (const ManifestRegion& region : chunk) {
    std::ifstream in(folder / region.file, std::ios::binary);
    if (!in) {
      out.push_back(tl::unexpected(Error(std::strerror(errno)).context(fmt::format("read {}", region.file))));
      continue;
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto audio = decode_memory(bytes, "ogg");
    if (!audio) {
      out.push_back(tl::unexpected(audio.error().context(fmt::format("decode {}", region.file))));
      continue;
    }
    DecodedRegion d;
    d.region = region;
    if (!audio->channels.empty()) d.left = std::move(audio->channels[0]);
    // A mono file sounds on both sides. The copy is taken from d.left, so this has to come after
    // the line that fills it; channels beyond the second are dropped.
    d.right = audio->channels.size() > 1 ? std::move(audio->channels[1]) : d.left;
    out.push_back(std::move(d));
  }
  return out;
}

// Cuts the list into consecutive runs whose size is rounded up, so there are never more chunks
// than workers. Ten regions for 4 workers give 3, 3, 3 and 1; five give 2, 2 and 1, which needs
// only three threads. An empty list gives no chunks.
std::vector<std::vector<ManifestRegion>> chunk_regions(const std::vector<ManifestRegion>& regions, unsigned workers) {
  workers = std::max(workers, 1u);
  const std::size_t size = std::max<std::size_t>((regions.size() + workers - 1) / workers, 1);
  std::vector<std::vector<ManifestRegion>> chunks;
  for (std::size_t i = 0; i < regions.size(); i += size) {
    const auto end = regions.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, regions.size()));
    chunks.emplace_back(regions.begin() + static_cast<std::ptrdiff_t>(i), end);
  }
  return chunks;
}

Result<std::vector<DecodedRegion>> decode_samples_parallel(const std::filesystem::path& folder,
                                                           const std::vector<ManifestRegion>& regions) {
  unsigned workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = kFallbackWorkers;
  const auto chunks = chunk_regions(regions, workers);
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::vector<Result<DecodedRegion>>> results(chunks.size());
  std::atomic<bool> worker_failed{false};
  {
    // The threads join when this scope closes. Until then they hold references to the locals here,
    // and only afterwards may results be read.
    std::vector<std::jthread> threads;
    threads.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      threads.emplace_back([&, i] {
        // An exception that left the thread's function would terminate the process at once. It is
        // noted instead, and the calling thread panics after all workers have finished.
        try {
          results[i] = decode_sample_files(folder, chunks[i]);
        } catch (...) {
          worker_failed = true;
        }
      });
    }
  }
  if (worker_failed) panic("decode thread");
  std::vector<DecodedRegion> out;
  out.reserve(regions.size());
  for (auto& chunk : results) {
    for (auto& r : chunk) {
      // Results are walked in manifest order, so with several bad files the error returned is that
      // of the earliest region, whichever thread failed first.
      if (!r) return tl::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
  }
  return out;
}

// Maps -1.0 to 1.0 onto -32767 to 32767, clamps what lies beyond and cuts the fraction toward
// zero: 0.5 gives 16383 and 1.2 gives 32767. NaN is caught first because clamp would let it
// through and its conversion to an integer is undefined.
int16_t to_i16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(std::trunc(std::clamp(x * kSampleFullScale, -kSampleFullScale, kSampleFullScale)));
}

Result<std::shared_ptr<const SoundBank>> load_sound_bank(const std::filesystem::path& folder) {
  const auto manifest_path = folder / "manifest.json";
  auto text = read_text(manifest_path);
  if (!text) return tl::unexpected(text.error().context(fmt::format("read {}", manifest_path.string())));
  auto manifest = parse_soundfont_manifest(*text);
  if (!manifest) return tl::unexpected(manifest.error());
  auto decoded = decode_samples_parallel(folder, manifest->samples);
  if (!decoded) return tl::unexpected(decoded.error());
  if (decoded->empty()) return fail("soundfont has no samples");

  // One peak over all samples and both channels, so the notes keep their loudness relative to each
  // other.
  float peak = 0;
  for (const DecodedRegion& d : *decoded) {
    for (const auto* channel : {&d.left, &d.right}) {
      for (float x : *channel) {
        if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
      }
    }
  }
  // The loudest value lands on kBankPeak: a peak of 0.5 gives a scale of twice kBankPeak. A silent
  // bank keeps 1, which avoids dividing by zero.
  const float scale = peak > 0 ? kBankPeak / peak : 1.0f;
  auto bank = std::make_shared<SoundBank>();
  bank->rate = manifest->rate;
  bank->regions.reserve(decoded->size());
  for (DecodedRegion& d : *decoded) {
    auto sample = std::make_shared<Sample>();
    // Equal lengths, so a voice never reads past the shorter side.
    const std::size_t n = std::min(d.left.size(), d.right.size());
    sample->left.resize(n);
    sample->right.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      sample->left[i] = to_i16(d.left[i] * scale);
      sample->right[i] = to_i16(d.right[i] * scale);
    }
    // Swapping with an empty list frees the floats now, where clear would keep the memory. The
    // bank is then not held in full in both formats while the loop runs.
    std::vector<float>().swap(d.left);
    std::vector<float>().swap(d.right);
    const ManifestRegion& r = d.region;
    bank->regions.push_back(SampleRegion{std::move(sample), r.pitch, r.lokey, r.hikey, r.lovel, r.hivel});
  }
  return std::shared_ptr<const SoundBank>(std::move(bank));
}

// The pointer is exchanged only if it is still null, so the first bank stays and a later call
// frees its own copy and returns false. The release order makes the bank's contents visible to a
// thread that acquires the pointer.
bool SoundBankSlot::set(std::shared_ptr<const SoundBank> bank) {
  auto* fresh = new std::shared_ptr<const SoundBank>(std::move(bank));
  const std::shared_ptr<const SoundBank>* expected = nullptr;
  if (bank_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

void load_soundfont(const std::filesystem::path& folder, SoundBankSlot& slot) {
  const auto began = std::chrono::steady_clock::now();
  auto bank = load_sound_bank(folder);
  if (!bank) {
    log::error(kLogTarget, "soundfont: {}", error_text(bank.error()));
    return;
  }
  // Logged before the slot is set, because the move below empties the pointer this line reads.
  log::debug(kLogTarget, "soundfont: {} samples loaded in {} ms", (*bank)->regions.size(),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  slot.set(std::move(*bank));
}

}  // namespace nv::player
