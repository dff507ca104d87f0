// nv-transcribe AUDIO OUT.json: runs an import's audio stage on one file (transcription, hands, fingers,
// lead-in) and writes the notes document the import would store. Benchmarks and outside checks use it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/score/hands.h"
#include "app/import/transcribe_stage.h"
#include "core/notes.h"
#include "core/util.h"
#include "transcribe/transcriber.h"

namespace fs = std::filesystem;

namespace {

// Resolves the running binary through /proc/self/exe, so a symlink or a PATH lookup still leads to
// the real install directory. If that fails, argv0 is taken relative to the working directory. Two
// parents up, then down: /opt/x/bin/nv-transcribe gives the models directory under /opt/x/share.
fs::path default_models_dir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(argv0);
  return exe.parent_path().parent_path() / "share" / "norvane" / "models";
}

int usage() {
  std::fprintf(stderr,
               "usage: nv-transcribe [--models DIR] AUDIO OUT.json [AUDIO OUT.json ...]\n"
               "  several files are transcribed at once, each on its own thread, sharing the models as\n"
               "  concurrent imports do\n");
  return 2;
}

}  // namespace

// Loads both models once, then runs one job per AUDIO/OUT pair against them. Exits with 2 on bad
// usage and 1 when a model or a job fails.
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
  // Positionals are taken in pairs, so an odd count would leave an audio file without its output
  // path.
  if (positional.empty() || positional.size() % 2 != 0) return usage();
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto transcriber = nv::load_transcriber(models);
  if (!transcriber) {
    std::fprintf(stderr, "nv-transcribe: %s\n", transcriber.error().display().c_str());
    return 1;
  }
  auto hands = nv::HandModel::load(models / "hands.onnx");
  if (!hands) {
    std::fprintf(stderr, "nv-transcribe: %s\n", nv::error_text(hands.error()).c_str());
    return 1;
  }
  const auto t1 = Clock::now();
  const double load_s = std::chrono::duration<double>(t1 - t0).count();
  const size_t jobs = positional.size() / 2;
  // One slot per job: each thread writes only its own element, and the slots are read after the
  // joins, so no lock is needed.
  std::vector<int> status(jobs, 0);
  // The import's whole audio stage: decoding, resampling, segments, notes, score analysis.
  auto run = [&](size_t k) {
    // Job k owns arguments 2k and 2k + 1; job 1 reads the third and fourth paths.
    const fs::path audio_path = positional[2 * k], out_path = positional[2 * k + 1];
    const auto start = Clock::now();
    bool progress_shown = false;  // the progress line is ended before anything else is printed
    auto song = nv::transcribe_audio_file(audio_path, **transcriber, hands->get(),
                                          [&](std::string_view stage, uint64_t done, uint64_t total) {
                                            // The line is redrawn in place with a carriage return,
                                            // which several jobs at once would overwrite for each
                                            // other.
                                            if (stage != "transcribing" || jobs != 1) return;
                                            std::fprintf(stderr, "\rnv-transcribe: segment %llu of %llu",
                                                         static_cast<unsigned long long>(done),
                                                         static_cast<unsigned long long>(total));
                                            progress_shown = true;
                                          });
    if (progress_shown) std::fprintf(stderr, "\n");
    if (!song) {
      std::fprintf(stderr, "nv-transcribe: %s: %s\n", audio_path.c_str(), nv::error_text(song.error()).c_str());
      status[k] = 1;
      return;
    }
    // Taken before the document is written, so the stage time leaves out the output file.
    const double run_s = std::chrono::duration<double>(Clock::now() - start).count();
    const nv::SongNotes& doc = song->notes;
    if (auto w = nv::write_file_atomic(out_path, nv::write_song_notes_json(doc)); !w) {
      std::fprintf(stderr, "nv-transcribe: write %s: %s\n", out_path.c_str(), nv::error_text(w.error()).c_str());
      status[k] = 1;
      return;
    }
    const double seconds = static_cast<double>(song->duration_ms) / 1000.0;
    // The load time is shared and repeats for each job. The factor is audio time over stage time:
    // 180 s handled in 12 s prints 15.0x.
    std::fprintf(stderr, "nv-transcribe: %s: %zu notes, %zu pedals from %.1f s of audio; load %.2f s, stage %.2f s (%.1fx realtime)\n",
                 audio_path.c_str(), doc.notes.size(), doc.pedals.size(), seconds, load_s, run_s,
                 run_s > 0 ? seconds / run_s : 0.0);
  };
  if (jobs == 1) {
    run(0);
  } else {
    std::vector<std::thread> threads;
    // Each thread gets a copy of the closure, but its captures are references to locals of main,
    // so the joins must come before these go away.
    for (size_t k = 0; k < jobs; ++k) threads.emplace_back(run, k);
    for (auto& t : threads) t.join();
  }
  // A failed job does not stop the others; the first nonzero status in argument order becomes the
  // exit status.
  for (int s : status)
    if (s != 0) return s;
  return 0;
}
