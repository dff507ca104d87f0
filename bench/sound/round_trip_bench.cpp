// round_trip_bench: every demo piece played by nv-play into a PulseAudio null sink (a server of its own,
// in its own runtime folder), recorded from the sink's monitor with parec, transcribed back with
// nv-transcribe and scored by onset F1 (50 ms, same key). Prints the figure per piece, with the gaps the
// server logged while it played (each one shifts what follows), and exits non-zero when a piece misses
// the goal.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/library/demo_library.h"
#include "tests/support/pulse_sound.h"

namespace fs = std::filesystem;

namespace {

constexpr double kGoalF1 = 0.90;  // onset F1, every piece

fs::path build_dir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(argv0);
  return exe.parent_path().parent_path();  // build/bench/round_trip_bench
}

}  // namespace

int main(int, char** argv) {
  const fs::path build = build_dir(argv[0]);
  const fs::path library = build / "share" / "norvane" / "library";
  auto manifest = nv::parse_manifest(nv::testing::read_text(library / "manifest.json"));
  if (!manifest) {
    std::fprintf(stderr, "round_trip_bench: no demo library in %s\n", library.c_str());
    return 1;
  }
  std::string scratch_template = (fs::temp_directory_path() / "norvane-round-trip-XXXXXX").string();
  if (mkdtemp(scratch_template.data()) == nullptr) {
    std::perror("round_trip_bench: mkdtemp");
    return 1;
  }
  const fs::path scratch = scratch_template;
  bool met = true;
  int pieces = 0;
  {
    nv::testing::PulseServer pulse(scratch);
    // The whole sound path at a real-time priority, as a desktop runs it, where the system allows it.
    const bool realtime = pulse.start(true, nv::testing::ServerPriority::RealTime);
    if (!realtime && !pulse.start(true, nv::testing::ServerPriority::Desktop)) {
      std::fprintf(stderr, "round_trip_bench: the PulseAudio server did not start\n");
      return 1;
    }
    std::printf("PulseAudio server: %s\n", realtime ? "its main thread and sink threads real-time"
                                                    : "its sink threads real-time where granted, the rest normal");
    for (const nv::Piece& entry : *manifest) {
      const std::string& id = entry.id;
      auto demo = nv::parse_piece_notes(nv::testing::read_text(library / (id + ".json")));
      if (!demo) {
        std::fprintf(stderr, "round_trip_bench: %s: %s\n", id.c_str(), nv::error_text(demo.error()).c_str());
        met = false;
        continue;
      }
      const fs::path dir = scratch / id;
      fs::create_directories(dir);
      const nv::SongNotes piece{demo->notes, demo->pedals, 0};
      const nv::testing::RoundTrip trip = nv::testing::play_record_transcribe(pulse, build, dir, piece);
      ++pieces;
      if (!trip.heard) {
        std::printf("%s: no transcription (nv-play exit %d, nv-transcribe exit %d)\n", id.c_str(), trip.played,
                    trip.transcribed);
        met = false;
        continue;
      }
      const bool ok = trip.f1 >= kGoalF1;
      met = met && ok;
      std::printf("%s: %zu notes played, %zu heard, onset F1 %.3f (goal: at least %.2f)%s; %llu gaps in the sound\n",
                  id.c_str(), piece.notes.size(), trip.heard->notes.size(), trip.f1, kGoalF1, ok ? "" : "  MISSED",
                  static_cast<unsigned long long>(trip.gaps));
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::printf("round trip of %d demo pieces: %s\n", pieces, met ? "every piece met the goal" : "a goal was missed");
  return met ? 0 : 1;
}
