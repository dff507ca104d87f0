// The audio engine against a real PulseAudio server with a null sink, started by the test in its own
// runtime folder: a demo piece played by nv-play, recorded from the sink's monitor with parec and
// transcribed back; and the output's recovery when the server is missing, appears and dies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/library/demo_library.h"
#include "core/log.h"
#include "core/notes.h"
#include "core/player/audio_output.h"
#include "tests/app/scratch_dir.h"

namespace nv::player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = NORVANE_BUILD_DIR;
// Onsets within this of each other, on the same key, match.
constexpr int64_t kOnsetToleranceMs = 50;
// The stretch of the demo piece the test plays.
constexpr int64_t kExcerptMs = 12000;

// A PulseAudio server with one null sink "out", private to the test.
class PulseServer {
 public:
  explicit PulseServer(fs::path runtime) : runtime_(std::move(runtime)) {}
  ~PulseServer() { stop(); }
  std::string env() const { return "env XDG_RUNTIME_DIR=" + runtime_.string() + " PULSE_SERVER=unix:" + socket().string(); }
  fs::path socket() const { return runtime_ / "pulse" / "native"; }
  bool start() {
    const std::string cmd = env() +
                            " pulseaudio --daemonize=yes --exit-idle-time=-1 -n"
                            " --load='module-null-sink sink_name=out' --load=module-native-protocol-unix"
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    for (int i = 0; i < 100 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(50ms);
    running_ = fs::exists(socket());
    return running_;
  }
  void stop() {
    if (!running_) return;
    (void)std::system((env() + " pulseaudio --kill >/dev/null 2>&1").c_str());
    for (int i = 0; i < 100 && fs::exists(socket()); ++i) std::this_thread::sleep_for(50ms);
    running_ = false;
  }

 private:
  fs::path runtime_;
  bool running_ = false;
};

pid_t spawn_shell(const std::string& cmd) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SongNotes read_notes(const fs::path& path) {
  auto doc = parse_song_notes(read_text(path));
  EXPECT_TRUE(doc) << path;
  return doc ? *doc : SongNotes{};
}

// Onset F1 of `est` against `ref` after shifting `est` by the offset that matches the most notes
// (the recording starts at an unknown time before the song).
double onset_f1(const std::vector<Note>& ref, const std::vector<Note>& est) {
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
  for (std::size_t i = 0; i < std::min<std::size_t>(ref.size(), 8); ++i) {
    for (const Note& e : est) {
      if (e.note == ref[i].note) best = std::max(best, matches(e.time - ref[i].time));
    }
  }
  const double p = static_cast<double>(best) / est.size(), r = static_cast<double>(best) / ref.size();
  return p + r > 0 ? 2 * p * r / (p + r) : 0;
}

TEST(SoundEndToEnd, APlayedPieceTranscribesBackToItsNotes) {
  testing::ScratchDir dir;
  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.start());

  auto demo = parse_piece_notes(read_text(kBuild / "share/norvane/library/fur-elise.json"));
  ASSERT_TRUE(demo);
  SongNotes piece{demo->notes, demo->pedals, 0};
  std::erase_if(piece.notes, [](const Note& n) { return n.time + n.duration > kExcerptMs; });
  ASSERT_GT(piece.notes.size(), 20u);
  std::ofstream(dir / "piece.json") << write_song_notes_json(piece);

  const fs::path recording = dir / "played.wav";
  const pid_t parec = spawn_shell(pulse.env() + " parec -d out.monitor --file-format=wav --format=s16le --rate=48000"
                                  " --channels=2 " + recording.string());
  std::this_thread::sleep_for(300ms);
  const int played = wait_exit(spawn_shell(pulse.env() + " " + (kBuild / "bin/nv-play").string() + " " +
                                           (dir / "piece.json").string()));
  kill(parec, SIGINT);
  wait_exit(parec);
  ASSERT_EQ(played, 0);

  const fs::path heard = dir / "heard.json";
  ASSERT_EQ(wait_exit(spawn_shell((kBuild / "bin/nv-transcribe").string() + " " + recording.string() + " " +
                                  heard.string() + " 2>/dev/null")),
            0);
  const double f1 = onset_f1(piece.notes, read_notes(heard).notes);
  std::printf("onset F1 of the round trip: %.3f\n", f1);
  EXPECT_GE(f1, 0.90);
}

class RecordingLog : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, std::string(message));
  }
  int count(log::Level level, std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.first == level && l.second.starts_with(prefix);
    }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 8000ms) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

TEST(SoundEndToEnd, OutputWaitsForAServerLogsOnceAndRecoversAfterItDies) {
  testing::ScratchDir dir;
  PulseServer pulse(dir.path());
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + pulse.socket().string()).c_str(), 1);
  auto sink = std::make_shared<RecordingLog>();
  log::set_sink(sink);
  auto player = std::make_shared<Player>(nullptr);
  {
    PlayerThreads threads(player, dir / "no-soundfont");
    std::this_thread::sleep_for(1500ms);  // several retries
    EXPECT_FALSE(threads.status().running);
    EXPECT_EQ(sink->count(log::Level::Error, "audio output: "), 1);

    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(eventually([&] { return threads.status().running; }));
    EXPECT_EQ(sink->count(log::Level::Info, "audio output at "), 1);

    pulse.stop();
    ASSERT_TRUE(eventually([&] { return sink->count(log::Level::Warn, "output stream error: ") == 1; }));
    ASSERT_TRUE(eventually([&] { return !threads.status().running; }));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(sink->count(log::Level::Warn, "output stream error: "), 1);  // no tight loop of errors
    EXPECT_EQ(sink->count(log::Level::Error, "audio output: "), 2);      // one per outage

    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(eventually([&] { return threads.status().running; }));
    EXPECT_EQ(threads.status().streams_built, 2u);
  }
  pulse.stop();
  log::set_sink(nullptr);
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace nv::player
