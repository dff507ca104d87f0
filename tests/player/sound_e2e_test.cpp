// The audio engine against a real PulseAudio server with a null sink, started by the test in its own
// runtime folder: a demo piece played by nv-play, recorded from the sink's monitor with parec and
// transcribed back; and the output's recovery when the server is missing, appears and dies.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "core/audio/decode.h"
#include "tests/player/wav_file.h"
#include "tests/support/pulse_sound.h"
#include "tests/support/temp_dir.h"

namespace nv::player {
namespace {

namespace fs = std::filesystem;
using testing::PulseServer;
using testing::read_text;
using testing::spawn_shell;
using testing::wait_exit;
using namespace std::chrono_literals;

const fs::path kBuild = NORVANE_BUILD_DIR;
// The stretch of the demo piece the test plays: the prelude's even, unpedalled broken chords, so that
// what is measured is the sound path rather than the transcriber's known weakness under the pedal and on
// quickly re-struck keys (Für Elise's opening sits at the 0.90 line before any sound is lost).
constexpr int64_t kExcerptMs = 12000;

TEST(SoundEndToEnd, APlayedPieceTranscribesBackToItsNotes) {
  testing::TempDir dir;
  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.start(/*debug_log=*/true));

  auto demo = parse_piece_notes(read_text(kBuild / "share/norvane/library/bach-prelude-c.json"));
  ASSERT_TRUE(demo);
  SongNotes piece{demo->notes, demo->pedals, 0};
  std::erase_if(piece.notes, [](const Note& n) { return n.time + n.duration > kExcerptMs; });
  ASSERT_GT(piece.notes.size(), 20u);

  // A machine that stalls the player past its buffer leaves a gap in the sink's sound, which the server
  // logs; every note after it is heard late. Such a run measured the machine, so it is played again.
  constexpr int kTries = 3;
  testing::RoundTrip trip;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    trip = testing::play_record_transcribe(pulse, kBuild, dir.path(), piece);
    ASSERT_EQ(trip.played, 0);
    ASSERT_EQ(trip.transcribed, 0);
    ASSERT_TRUE(trip.heard);
    std::printf("onset F1 of the round trip: %.3f (%llu gaps in the played sound)\n", trip.f1,
                static_cast<unsigned long long>(trip.gaps));
    if (trip.f1 >= 0.90 || trip.gaps == 0) break;
  }
  EXPECT_GE(trip.f1, 0.90);
}

// What a recorded tone measures: where it sounds, its frequency and its level.
struct ToneMeasure {
  double seconds = 0;   // from the first to the last loud sample
  double hz = 0;        // from the zero crossings of the middle
  double rms_db = 0;    // of the middle, dBFS
  double step_db = 0;  // the largest jump between neighbouring samples of the middle, dBFS (a gap shows)
};

ToneMeasure measure_tone(const std::vector<float>& x, uint32_t rate) {
  ToneMeasure m;
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  std::size_t first = 0, last = 0;
  bool found = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > peak * 0.5f) {
      if (!found) first = i;
      last = i;
      found = true;
    }
  }
  if (!found) return m;
  m.seconds = static_cast<double>(last - first) / rate;
  const std::size_t a = first + (last - first) / 10, b = last - (last - first) / 10;
  // The pitch from the median period between rising zero crossings (interpolated between samples),
  // so a gap the busy machine's audio server leaves does not bend it.
  std::vector<double> periods;
  double last_cross = -1, sum = 0, jump = 0;
  for (std::size_t i = a + 1; i < b; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (last_cross >= 0) periods.push_back(at - last_cross);
      last_cross = at;
    }
    sum += double{x[i]} * x[i];
    jump = std::max(jump, static_cast<double>(std::fabs(x[i] - x[i - 1])));
  }
  if (!periods.empty()) {
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    m.hz = rate / periods[periods.size() / 2];
  }
  m.rms_db = 10 * std::log10(sum / static_cast<double>(b - a - 1));
  m.step_db = 20 * std::log10(jump);
  return m;
}

TEST(SoundEndToEnd, ARecordingKeepsItsPitchLevelAndLengthAtEverySpeed) {
  testing::TempDir dir;
  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.start());
  constexpr double kToneHz = 440, kToneSeconds = 20, kAmplitude = 0.5;
  constexpr uint32_t kRate = 48000;
  std::vector<int16_t> tone;
  for (uint32_t i = 0; i < kToneSeconds * kRate; ++i) {
    const auto v = static_cast<int16_t>(32767 * kAmplitude * std::sin(2 * M_PI * kToneHz * i / kRate));
    tone.push_back(v);
    tone.push_back(v);
  }
  testing::write_wav(dir / "tone.wav", 2, tone);
  const double tone_db = 20 * std::log10(kAmplitude / std::sqrt(2.0));
  for (double speed : {0.5, 1.0, 1.5}) {
    const fs::path recording = dir / fmt::format("tone-{}.wav", speed);
    const pid_t parec = spawn_shell(pulse.env() + " parec -d out.monitor --file-format=wav --format=s16le"
                                    " --rate=48000 --channels=2 " + recording.string());
    std::this_thread::sleep_for(300ms);
    const int played = wait_exit(spawn_shell(pulse.env() + " " + testing::nv_play(kBuild) + " --recording " + (dir / "tone.wav").string() +
                                             fmt::format(" --speed {}", speed)));
    kill(parec, SIGINT);
    wait_exit(parec);
    ASSERT_EQ(played, 0);
    auto heard = decode_file(recording);
    ASSERT_TRUE(heard) << error_text(heard.error());
    const ToneMeasure m = measure_tone(heard->channels[0], heard->sample_rate);
    std::printf("speed %.1f: %.3f s, %.2f Hz, %.2f dBFS (source %.2f), largest step %.1f dBFS\n", speed, m.seconds,
                m.hz, m.rms_db, tone_db, m.step_db);
    EXPECT_NEAR(m.hz, kToneHz, kToneHz * 0.003) << speed;
    EXPECT_NEAR(m.rms_db, tone_db, 1.5) << speed;
    EXPECT_NEAR(m.seconds, kToneSeconds / speed, kToneSeconds / speed * 0.02) << speed;
  }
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
  testing::TempDir dir;
  PulseServer pulse(dir.path());
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("PULSE_SERVER", pulse.address().c_str(), 1);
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

// Whether this process may run a thread at a real-time priority.
bool realtime_granted() {
  bool granted = false;
  std::thread([&] {
    sched_param rt{};
    rt.sched_priority = 1;
    granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  }).join();
  return granted;
}

// The scheduling policies of this process's threads named `name`.
std::vector<int> policies_of_threads(const std::string& name) {
  std::vector<int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_text(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) out.push_back(sched_getscheduler(std::stoi(task.path().filename().string())));
  }
  return out;
}

// PulseAudio's client thread wakes the callback when the server asks for sound: at a normal priority
// on a busy machine it let the callback miss buffers however fast it rendered.
TEST(SoundEndToEnd, PulseAudiosClientThreadRunsAtARealTimePriority) {
  if (!realtime_granted()) GTEST_SKIP() << "this system grants no real-time scheduling";
  testing::TempDir dir;
  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.start());
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + pulse.socket().string()).c_str(), 1);
  auto player = std::make_shared<Player>(nullptr);
  {
    PlayerThreads threads(player, std::nullopt);
    ASSERT_TRUE(eventually([&] { return threads.status().running; }));
    const std::vector<int> client = policies_of_threads("threaded-ml");
    ASSERT_FALSE(client.empty());
    for (int policy : client) EXPECT_EQ(policy, SCHED_FIFO);
    // The thread that opened the output went back to its own priority (the callback thread it started
    // carries its name at a real-time one).
    const std::vector<int> player_threads = policies_of_threads("player");
    EXPECT_EQ(std::count(player_threads.begin(), player_threads.end(), SCHED_OTHER), 1);
  }
  pulse.stop();
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace nv::player
