// nv-play [NOTES.json] [--recording AUDIO] [--speed S] [--soundfont DIR]: plays a notes document (as
// nv-transcribe and nv-midi import write them, or a demo piece's notes file) through the default audio
// output with the real player, audio engine and sound bank, and exits when the song has ended and its
// last notes have died away. With --recording the song's own recording plays instead of the piano,
// time-stretched to the speed; without a notes document the song lasts as long as the recording.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/library/demo_library.h"
#include "core/audio/decode.h"
#include "core/log.h"
#include "core/notes.h"
#include "core/player/audio_output.h"
#include "core/player/player.h"
#include "core/player/recording.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits after the end of the song for the release and the reverb to fade.
constexpr auto kTail = 1500ms;
// How long to wait for the sound bank (decoding takes seconds, more on a busy or instrumented
// build) and for an output device before giving up.
constexpr auto kBankLimit = 300s;
constexpr auto kOutputLimit = 20s;

class StderrSink : public nv::log::Sink {
 public:
  bool enabled(nv::log::Level level, std::string_view) const override { return level >= nv::log::Level::Info; }
  void write(nv::log::Level level, std::string_view target, std::string_view message) override {
    static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::fprintf(stderr, "%s %.*s: %.*s\n", kNames[static_cast<int>(level)], static_cast<int>(target.size()),
                 target.data(), static_cast<int>(message.size()), message.data());
  }
};

fs::path default_soundfont_dir(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = fs::absolute(argv0);
  return exe.parent_path().parent_path() / "share" / "norvane" / "soundfonts" / "salamander";
}

int usage() {
  std::fprintf(stderr, "usage: nv-play [NOTES.json] [--recording AUDIO] [--speed S] [--soundfont DIR]\n");
  return 2;
}

template <class Pred>
bool wait_for(Pred ready, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path soundfont = default_soundfont_dir(argv[0]);
  double speed = 1.0;
  std::optional<fs::path> recording_path;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--speed" && i + 1 < args.size()) {
      char* end = nullptr;
      speed = std::strtod(args[++i].c_str(), &end);
      if (*end != '\0' || !(speed >= nv::player::kMinSpeed && speed <= nv::player::kMaxSpeed)) {
        std::fprintf(stderr, "nv-play: the speed must be a number from %.1f to %.1f\n", nv::player::kMinSpeed,
                     nv::player::kMaxSpeed);
        return 2;
      }
    } else if (args[i] == "--recording" && i + 1 < args.size()) {
      recording_path = args[++i];
    } else if (args[i] == "--soundfont" && i + 1 < args.size()) {
      soundfont = args[++i];
    } else if (args[i] == "-h" || args[i] == "--help" || args[i].starts_with("--")) {
      return usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() > 1 || (positional.empty() && !recording_path)) return usage();
  nv::log::set_sink(std::make_shared<StderrSink>());

  nv::SongNotes doc;
  if (!positional.empty()) {
    std::ifstream in(positional[0], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "nv-play: cannot read %s\n", positional[0].c_str());
      return 1;
    }
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto parsed = nv::parse_song_notes(text);
    if (parsed) {
      doc = std::move(*parsed);
    } else if (auto piece = nv::parse_piece_notes(text)) {
      // A demo piece's notes file: notes and pedals without the lead-in.
      doc = nv::SongNotes{std::move(piece->notes), std::move(piece->pedals), 0};
    } else {
      std::fprintf(stderr, "nv-play: %s: %s\n", positional[0].c_str(), nv::error_text(parsed.error()).c_str());
      return 1;
    }
  }
  std::shared_ptr<const nv::player::Recording> recording;
  if (recording_path) {
    auto decoded = nv::decode_file(*recording_path);
    auto made = decoded ? nv::player::make_recording(std::move(*decoded)) : tl::unexpected(decoded.error());
    if (!made) {
      std::fprintf(stderr, "nv-play: recording %s: %s\n", recording_path->c_str(), nv::error_text(made.error()).c_str());
      return 1;
    }
    recording = std::move(*made);
  }
  nv::player::ChordTable table = nv::player::build_chord_table(doc.notes);
  if (positional.empty()) {
    // The song is the recording: silence for the piano, as long as the recording.
    table.end_ms = static_cast<int64_t>(std::llround(recording->left.size() * 1000.0 / recording->rate));
  }

  auto player = std::make_shared<nv::player::Player>(nullptr);
  // The whole song plays through: no hand waits for keys.
  player->set_wait(nv::player::Hand::Left, false);
  player->set_wait(nv::player::Hand::Right, false);
  player->set_speed(speed);
  player->load("nv-play", std::move(table), doc.pedals, doc.offset_ms, recording != nullptr);
  if (recording) {
    player->attach_recording("nv-play", recording);
    player->set_source(nv::player::PlaybackSource::Recording);
  }
  // A recording alone needs no piano.
  const bool piano = !positional.empty();
  nv::player::PlayerThreads threads(player, piano ? std::optional<fs::path>(soundfont) : std::nullopt);

  if (piano && (!wait_for([&] { return threads.sound_bank_done(); }, kBankLimit) || !threads.sound_bank_ready())) {
    std::fprintf(stderr, "nv-play: the sound bank in %s did not load\n", soundfont.c_str());
    return 1;
  }
  if (!wait_for([&] { return threads.status().running; }, kOutputLimit)) {
    std::fprintf(stderr, "nv-play: no audio output\n");
    return 1;
  }
  player->toggle();
  while (true) {
    const auto s = player->state();
    if (!s.playing && s.position_ms >= s.duration_ms) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(kTail);
  const auto status = threads.status();
  std::fprintf(stderr, "nv-play: done (%llu underruns reported by the device)\n",
               static_cast<unsigned long long>(status.underruns));
  return 0;
}
