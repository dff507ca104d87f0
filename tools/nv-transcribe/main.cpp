// nv-transcribe AUDIO OUT.json: transcribes one audio file with the offline engine and writes the
// result as a notes document. Benchmarks and outside checks use it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/audio/decode.h"
#include "core/audio/resampler.h"
#include "core/notes.h"
#include "core/util.h"
#include "transcribe/segment.h"
#include "transcribe/weights.h"

namespace fs = std::filesystem;

namespace {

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

  auto audio = nv::decode_file(audio_path);
  if (!audio) {
    std::fprintf(stderr, "nv-transcribe: %s\n", nv::error_text(audio.error()).c_str());
    return 1;
  }
  const double seconds = audio->channels.empty() || audio->sample_rate == 0
                             ? 0.0
                             : static_cast<double>(audio->channels[0].size()) / audio->sample_rate;
  if (audio->sample_rate != nv::kWorkingRateHz) {
    auto converted = nv::resample_channels(audio->channels, audio->sample_rate, nv::kWorkingRateHz);
    if (!converted) {
      std::fprintf(stderr, "nv-transcribe: resample: %s\n", nv::error_text(converted.error()).c_str());
      return 1;
    }
    audio->channels = std::move(*converted);
    audio->sample_rate = nv::kWorkingRateHz;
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
  const double load_s = std::chrono::duration<double>(t1 - t0).count();
  const double run_s = std::chrono::duration<double>(t2 - t1).count();
  std::fprintf(stderr, "nv-transcribe: %zu notes, %zu pedals from %.1f s of audio; load %.2f s, transcription %.2f s (%.1fx realtime)\n",
               doc.notes.size(), doc.pedals.size(), seconds, load_s, run_s, run_s > 0 ? seconds / run_s : 0.0);
  return 0;
}
