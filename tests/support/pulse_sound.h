// The sound round trip through a private PulseAudio server: a piece played by nv-play, recorded from the
// sink's monitor with parec, transcribed back by nv-transcribe and scored by onset F1.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/notes.h"
#include "tests/support/pulse_server.h"

namespace nv::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The gaps in a stream's sound that the server's debug log shows past `offset`: each time the stream
// ran dry and then played on. The stream that runs dry as its program closes it leaves no gap.
inline uint64_t logged_gaps(const std::filesystem::path& log, std::size_t offset) {
  const std::string text = read_text(log);
  uint64_t gaps = 0;
  bool dry = false;
  for (std::size_t at = std::min(offset, text.size()); at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.find("underrun of '") != std::string_view::npos) dry = true;
    if (dry && line.find("end of underrun") != std::string_view::npos) {
      ++gaps;
      dry = false;
    }
    at = end + 1;
  }
  return gaps;
}

// Onsets within this of each other, on the same key, match.
inline constexpr int64_t kOnsetToleranceMs = 50;

// Onset F1 of `est` against `ref` after shifting `est` by the offset that matches the most notes
// (the recording starts at an unknown time before the song).
inline double onset_f1(const std::vector<Note>& ref, const std::vector<Note>& est) {
  if (ref.empty() || est.empty()) return 0;
  auto matches = [&](int64_t shift) {
    std::vector<bool> used(est.size(), false);
    int n = 0;
    for (const Note& r : ref) {
      for (std::size_t j = 0; j < est.size(); ++j) {
        if (!used[j] && est[j].note == r.note && std::llabs(est[j].time - shift - r.time) <= kOnsetToleranceMs) {
          used[j] = true;
          ++n;
          break;
        }
      }
    }
    return n;
  };
  int best = 0;
  int64_t best_shift = 0;
  auto consider = [&](int64_t shift) {
    if (const int n = matches(shift); n > best) {
      best = n;
      best_shift = shift;
    }
  };
  for (std::size_t i = 0; i < std::min<std::size_t>(ref.size(), 8); ++i) {
    for (const Note& e : est) {
      if (e.note == ref[i].note) consider(e.time - ref[i].time);
    }
  }
  // One note's onset places the rest only as well as it was heard: refine around it.
  const int64_t coarse = best_shift;
  for (int64_t d = -40; d <= 40; d += 5) consider(coarse + d);
  const double p = static_cast<double>(best) / static_cast<double>(est.size());
  const double r = static_cast<double>(best) / static_cast<double>(ref.size());
  return p + r > 0 ? 2 * p * r / (p + r) : 0;
}

// nv-play from `build`, as a command after PulseServer::env(): with a deeper device buffer than the
// program's own, so an instrumented build on a busy machine does not drop out.
inline std::string nv_play(const std::filesystem::path& build) {
  return "PULSE_LATENCY_MSEC=200 " + (build / "bin/nv-play").string();
}

// What one round trip gave back.
struct RoundTrip {
  int played = -1;                 // nv-play's exit status
  int transcribed = -1;            // nv-transcribe's exit status
  std::optional<SongNotes> heard;  // the transcription, when it could be read
  double f1 = 0;                   // onset F1 of the heard notes against the piece's
  uint64_t gaps = 0;               // gaps in the played sound, when the server keeps a debug log
};

// Plays `piece` with the build's nv-play into the server's null sink, records the monitor, transcribes
// the recording with the build's nv-transcribe and scores it. Files go to `dir`.
inline RoundTrip play_record_transcribe(const PulseServer& pulse, const std::filesystem::path& build,
                                        const std::filesystem::path& dir, const SongNotes& piece) {
  using namespace std::chrono_literals;
  const std::filesystem::path notes = dir / "piece.json", recording = dir / "played.wav", heard = dir / "heard.json";
  std::ofstream(notes) << write_song_notes_json(piece);
  RoundTrip out;
  const std::size_t log_offset = read_text(pulse.log_file()).size();
  const pid_t parec = spawn_shell(pulse.env() +
                                  " parec -d out.monitor --file-format=wav --format=s16le --rate=48000"
                                  " --channels=2 " +
                                  recording.string());
  std::this_thread::sleep_for(300ms);
  out.played = wait_exit(spawn_shell(pulse.env() + " " + nv_play(build) + " " + notes.string()));
  kill(parec, SIGINT);
  wait_exit(parec);
  out.gaps = logged_gaps(pulse.log_file(), log_offset);
  if (out.played != 0) return out;
  out.transcribed = wait_exit(spawn_shell((build / "bin/nv-transcribe").string() + " " + recording.string() + " " +
                                          heard.string() + " 2>/dev/null"));
  if (out.transcribed != 0) return out;
  if (auto doc = parse_song_notes(read_text(heard))) out.heard = std::move(*doc);
  if (out.heard) out.f1 = onset_f1(piece.notes, out.heard->notes);
  return out;
}

}  // namespace nv::testing
