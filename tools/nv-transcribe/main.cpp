// nv-transcribe AUDIO OUT.json: transcribes one audio file with the offline engine and writes the
// result as a notes document. Benchmarks and outside checks use it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/audio/decoded_audio.h"
#include "core/notes.h"
#include "core/util.h"
#include "transcribe/segment.h"
#include "transcribe/weights.h"

namespace fs = std::filesystem;

namespace {

// PCM WAV (8/16/24/32-bit integer or 32-bit float) into float channels.
nv::Result<nv::DecodedAudio> read_wav(const fs::path& path) {
  auto bytes = nv::read_file(path);
  if (!bytes) return tl::unexpected(bytes.error());
  const std::string& b = *bytes;
  auto u16 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8); };
  auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return nv::fail("not a WAV file");
  uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::string id = b.substr(pos, 4);
    const size_t len = u32(pos + 4);
    const size_t body = pos + 8;
    if (body + len > b.size() && id != "data") return nv::fail("truncated WAV chunk");
    if (id == "fmt " && len >= 16) {
      format = u16(body), channels = u16(body + 2), rate = u32(body + 4), bits = u16(body + 14);
      if (format == 0xFFFE && len >= 26) format = u16(body + 24);
    } else if (id == "data") {
      if (channels == 0 || bits % 8 != 0 || bits == 0) return nv::fail("WAV data before a usable format");
      const size_t width = bits / 8;
      const size_t avail = std::min(len, b.size() - body);
      const size_t frames = avail / (width * channels);
      nv::DecodedAudio audio;
      audio.sample_rate = rate;
      audio.channels.assign(channels, std::vector<float>(frames));
      for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < channels; ++c) {
          const size_t i = body + (f * channels + c) * width;
          float v = 0;
          if (format == 3 && bits == 32) {
            uint32_t u = u32(i);
            std::memcpy(&v, &u, 4);
          } else if (format == 1) {
            int64_t s = 0;
            for (size_t k = 0; k < width; ++k) s |= static_cast<int64_t>(static_cast<unsigned char>(b[i + k])) << (8 * k);
            if (width == 1) {
              v = static_cast<float>(s - 128) / 128.0f;
            } else {
              const int shift = 64 - static_cast<int>(bits);
              s = (s << shift) >> shift;
              v = static_cast<float>(static_cast<double>(s) / static_cast<double>(int64_t{1} << (bits - 1)));
            }
          } else {
            return nv::fail("unsupported WAV sample format");
          }
          audio.channels[c][f] = v;
        }
      }
      return audio;
    }
    pos = body + len + (len & 1);
  }
  return nv::fail("WAV file without data");
}

fs::path default_models_dir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(argv0);
  return exe.parent_path().parent_path() / "share" / "norvane" / "models";
}

int usage() {
  std::fprintf(stderr, "usage: nv-transcribe [--models DIR] AUDIO OUT.json\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path models = default_models_dir(argv[0]);
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--models" && i + 1 < args.size()) {
      models = args[++i];
    } else if (args[i] == "-h" || args[i] == "--help") {
      return usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return usage();
  const fs::path audio_path = positional[0], out_path = positional[1];
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();

  auto audio = read_wav(audio_path);
  if (!audio) {
    std::fprintf(stderr, "nv-transcribe: decode %s: %s\n", audio_path.c_str(), nv::error_text(audio.error()).c_str());
    return 1;
  }
  if (audio->sample_rate != nv::kWorkingRateHz) {
    std::fprintf(stderr, "nv-transcribe: %s: sample rate %u Hz, only %u Hz is read so far\n", audio_path.c_str(),
                 audio->sample_rate, nv::kWorkingRateHz);
    return 1;
  }
  auto transcriber = nv::load_transcriber(models);
  if (!transcriber) {
    std::fprintf(stderr, "nv-transcribe: %s\n", transcriber.error().display().c_str());
    return 1;
  }
  const auto t1 = Clock::now();
  auto events = nv::transcribe_channels(**transcriber, audio->channels, [](uint64_t done, uint64_t total) {
    std::fprintf(stderr, "\rnv-transcribe: segment %llu of %llu", static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total));
  });
  std::fprintf(stderr, "\n");
  if (!events) {
    std::fprintf(stderr, "nv-transcribe: %s\n", events.error().display().c_str());
    return 1;
  }
  const auto t2 = Clock::now();

  nv::SongNotes doc;
  for (const nv::TranscriptionEvent& ev : *events) {
    const int64_t time = nv::round_half_away_i64(ev.onset * 1000.0);
    const int64_t duration = std::max<int64_t>(nv::sat_sub(nv::round_half_away_i64(ev.offset * 1000.0), time), 1);
    if (ev.cls >= 0) {
      nv::Note n;
      n.time = time;
      n.duration = duration;
      n.note = static_cast<uint8_t>(std::clamp(ev.cls, 21, 108));
      n.velocity = ev.velocity;
      doc.notes.push_back(n);
    } else {
      nv::Pedal p;
      p.time = time;
      p.duration = duration;
      p.controller = static_cast<uint8_t>(std::clamp(-ev.cls, 0, 127));
      p.value = ev.velocity;
      doc.pedals.push_back(p);
    }
  }
  if (auto w = nv::write_file_atomic(out_path, nv::write_song_notes_json(doc)); !w) {
    std::fprintf(stderr, "nv-transcribe: write %s: %s\n", out_path.c_str(), nv::error_text(w.error()).c_str());
    return 1;
  }
  const double seconds = static_cast<double>(audio->channels.empty() ? 0 : audio->channels[0].size()) / audio->sample_rate;
  const double load_s = std::chrono::duration<double>(t1 - t0).count();
  const double run_s = std::chrono::duration<double>(t2 - t1).count();
  std::fprintf(stderr, "nv-transcribe: %zu notes, %zu pedals from %.1f s of audio; load %.2f s, transcription %.2f s (%.1fx realtime)\n",
               doc.notes.size(), doc.pedals.size(), seconds, load_s, run_s, run_s > 0 ? seconds / run_s : 0.0);
  return 0;
}
