// The audio stage: events to notes, stage reports and segment counts, a note held across a segment
// boundary, and two stages at once giving what one gives.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include "app/database/song_store.h"
#include "app/import/import_jobs.h"
#include "app/import/transcribe_stage.h"
#include "app/state.h"
#include "tests/support/models.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/temp_dir.h"
#include "transcribe/segment.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
const fs::path kBuild = NORVANE_BUILD_DIR;
// The designed model: its response to the synthetic tones below is known; the trained one learnt pianos.
const fs::path kModels = kBuild / "models/designed";

// Times are in seconds. A positive class is a pitch and a negative one is a pedal controller with
// its sign flipped, as -64 and -67 below. The two flags at the end are fixed at true, so no case
// here varies them.
TranscriptionEvent ev(double onset, double offset, int32_t cls, uint8_t velocity = 80) {
  return TranscriptionEvent{onset, offset, cls, velocity, true, true};
}

TEST(EventsToNotes, RoundsSaturatesAndSplitsNotesFromPedals) {
  // In milliseconds this is 1e303, still finite as a double but far beyond int64_t, where a plain
  // cast would be undefined behaviour.
  const double big = 1e300;
  std::vector<TranscriptionEvent> events = {
      ev(1.0625, 1.125, 60, 90),          // 1062.5 rounds away from zero to 1063
      ev(2.0, 2.0004, 64),                // offset rounds to its own time: 1 ms
      ev(3.0, 4.0, 10),                   // pitch clamped up to 21
      ev(3.5, 4.0, 120),                  // and down to 108
      ev(5.0, 6.25, -64, 127),            // sustain
      ev(5.5, 6.0, -67, 40),              // soft
      ev(-big, big, 70),                  // saturates instead of overflowing
      ev(big, big, 71),
      ev(std::nan(""), std::nan(""), 72),
  };
  std::vector<Note> notes;
  std::vector<Pedal> pedals;
  events_to_notes(events, notes, pedals);
  // Nine events go in. The two with negative classes become pedals and the other seven become
  // notes, each list in input order, which the indexes below rely on.
  ASSERT_EQ(notes.size(), 7u);
  ASSERT_EQ(pedals.size(), 2u);
  // Both ends are rounded before they are subtracted: 1125 - 1063 = 62. Rounding the length of
  // 62.5 ms by itself would give 63.
  EXPECT_EQ(notes[0], (Note{1063, 62, 60, false, 90, 0, false}));
  EXPECT_EQ(notes[1].duration, 1);
  EXPECT_EQ(notes[2].note, 21);
  EXPECT_EQ(notes[3].note, 108);
  EXPECT_EQ(notes[4].time, INT64_MIN);
  // The ends saturate at INT64_MIN and INT64_MAX, and their difference does not fit in int64_t
  // either, so the length must saturate a second time.
  EXPECT_EQ(notes[4].duration, INT64_MAX);
  EXPECT_EQ(notes[5].time, INT64_MAX);
  // Both ends saturate to the same value, so the length of 0 is raised to the minimum of 1 ms, as
  // for notes[1].
  EXPECT_EQ(notes[5].duration, 1);
  // A time that is not a number becomes 0 instead of reaching an integer cast.
  EXPECT_EQ(notes[6].time, 0);
  EXPECT_EQ(pedals[0], (Pedal{5000, 1250, 64, 127}));
  EXPECT_EQ(pedals[1], (Pedal{5500, 500, 67, 40}));
}

// A 16-bit stereo WAV of piano-like tones (a few decaying harmonics): (pitch, start s, end s).
struct Tone {
  int pitch;
  double start, end;
};
// Tones are added into one mono buffer, so they may overlap. Starts must not be negative, because
// they are cast to an unsigned index.
void write_wav(const fs::path& path, uint32_t rate, double seconds, const std::vector<Tone>& tones) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<float> mono(frames, 0.0f);
  for (const auto& t : tones) {
    // Equal temperament with pitch 69 at 440 Hz: pitch 64 gives 440 * 2^(-5/12), about 329.6 Hz.
    const double f0 = 440.0 * std::pow(2.0, (t.pitch - 69) / 12.0);
    // The end is capped at the buffer length, so a tone that runs past the file is cut off instead
    // of writing out of bounds.
    for (size_t i = static_cast<size_t>(t.start * rate); i < std::min(frames, static_cast<size_t>(t.end * rate)); ++i) {
      const double age = static_cast<double>(i) / rate - t.start;
      double v = 0;
      // Harmonic h has amplitude 1/h², so the four add up to at most 1 + 0.25 + 0.11 + 0.06, about
      // 1.42. With the factor 0.25 below, one tone stays under 0.36.
      for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * f0 * h * age) / (h * h);
      // The last factor rises from 0 to 1 over the first 5 ms, so the onset has no click. The
      // exponential lets the tone fade: after 5 s it is down to about 3 percent.
      mono[i] += static_cast<float>(0.25 * v * std::exp(-age * 0.7) * std::min(1.0, age * 200));
    }
  }
  std::vector<int16_t> stereo;
  for (float v : mono) {
    // Three or more overlapping tones can pass full scale. Clamping before scaling keeps the
    // result within ±32767, so the cast to int16_t cannot wrap.
    auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
    stereo.insert(stereo.end(), {s, s});
  }
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before a caller reads it.
  std::ofstream(path, std::ios::binary) << testing::pcm16_wav_bytes(stereo, 2, rate);
}

// The models are loaded once for the suite and shared through static pointers, while each test
// gets a directory of its own. Tests must therefore leave the models usable for the next one.
class TranscribeStage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = load_transcriber(kModels);
    ASSERT_TRUE(t) << t.error().display();
    transcriber_ = std::move(*t);
    auto h = HandModel::load(kModels / "hands.onnx");
    ASSERT_TRUE(h) << error_text(h.error());
    hands_ = std::move(*h);
  }
  static void TearDownTestSuite() {
    transcriber_.reset();
    hands_.reset();
  }
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("nv-stage-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    Result<TranscribedAudio> result;
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> reports;
  };
  static Run run(const fs::path& wav) {
    Run r;
    // The callback fills r.reports while the call is still running. It copies the stage name into
    // a string, because a string_view does not own its text.
    r.result = transcribe_audio_file(wav, *transcriber_, hands_.get(), [&](std::string_view stage, uint64_t done, uint64_t total) {
      r.reports.emplace_back(std::string(stage), done, total);
    });
    return r;
  }

  static inline std::shared_ptr<Transcriber> transcriber_;
  static inline std::shared_ptr<HandModel> hands_;
  fs::path dir_;
};

TEST_F(TranscribeStage, SegmentCountsFollowTheLength) {
  struct Case {
    uint64_t n, count;
  } cases[] = {{0, 2}, {960, 2}, {961, 3}, {176400, 3}, {44100ull * 180, 25}};
  for (const auto& c : cases) {
    EXPECT_EQ(segment_count(c.n), c.count) << c.n;
    EXPECT_EQ(segment_starts(c.n).size(), c.count) << c.n;
  }
  // Empty audio still runs the network over two silent segments, and finds nothing.
  std::vector<std::vector<float>> silence(2);
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto events = transcribe_channels(*transcriber_, silence, [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  // Progress counts finished segments from 1, and the last report has done equal to total.
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}}));
}

TEST_F(TranscribeStage, ANoteHeldAcrossASegmentBoundaryStaysOneNote) {
  // Segment 1 starts 8.01 s in; the tone runs from 6 s to 11 s, over the joint of segments 0 and 1.
  write_wav(dir_ / "held.wav", 44100, 12.0, {{64, 6.0, 11.0}});
  Run r = run(dir_ / "held.wav");
  ASSERT_TRUE(r.result) << error_text(r.result.error());
  std::vector<Note> e4;
  for (const auto& n : r.result->notes.notes)
    if (n.note == 64) e4.push_back(n);
  // A note cut at the joint and not merged again would show up here as two notes of pitch 64.
  ASSERT_EQ(e4.size(), 1u);
  // Note times in the document are shifted by offset_ms, so it is taken off to get back to the
  // time in the file, where the tone starts at 6000 ms.
  EXPECT_NEAR(double(e4[0].time - r.result->notes.offset_ms), 6000, 60);
  // The tone lasts 5000 ms but fades, so its end may be heard early. The bound still lies well
  // past the joint at 8.01 s.
  EXPECT_GT(e4[0].duration, 4000);
}

TEST_F(TranscribeStage, BadAudioFailsWithTheDecodersMessage) {
  std::ofstream(dir_ / "x.wav") << "not audio at all";
  Run r = run(dir_ / "x.wav");
  ASSERT_FALSE(r.result);
  EXPECT_FALSE(error_text(r.result.error()).empty());
  using Report = std::tuple<std::string, uint64_t, uint64_t>;
  // The one report shows that the failure came while decoding, before any segment was transcribed.
  EXPECT_EQ(r.reports, (std::vector<Report>{{"decoding", 0, 1}}));
}

// The real import: the stage alone reports each of three segments; then two imports of the same file at
// once, through the jobs and the store, on the one shared pair of models, give what the stage alone gave;
// a file that is no audio fails.
TEST(TranscribeStageImport, TwoImportsAtOnceGiveWhatTheStageAloneGives) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  auto created = AppState::create(nullptr, testing::empty_library_options(dir.path()));
  ASSERT_TRUE(created) << error_text(created.error());
  AppState& app = **created;
  write_wav(dir / "Tune.wav", 48000, 4.0, {{48, 0.3, 2.0}, {55, 0.3, 2.0}, {72, 0.5, 1.0}, {76, 1.0, 1.5}, {79, 1.5, 3.5}});
  std::ofstream(dir / "Noise.wav") << "RIFF but nothing else";

  using Report = std::tuple<std::string, uint64_t, uint64_t>;
  std::vector<Report> reports;
  auto alone = transcribe_audio_file(dir / "Tune.wav", *app.transcriber, app.hand_model.get(),
                                     [&](std::string_view stage, uint64_t done, uint64_t total) {
                                       reports.emplace_back(std::string(stage), done, total);
                                     });
  ASSERT_TRUE(alone) << error_text(alone.error());
  EXPECT_EQ(reports, (std::vector<Report>{{"decoding", 0, 1}, {"transcribing", 1, 3}, {"transcribing", 2, 3},
                                           {"transcribing", 3, 3}}));
  EXPECT_EQ(alone->duration_ms, 4000);
  const SongNotes& doc = alone->notes;
  ASSERT_FALSE(doc.notes.empty());
  EXPECT_EQ(doc.notes.front().time, 2000);  // the lead-in
  // Every note has a hand and a finger. The network may also hear some of these plain tones' partials as
  // notes, and the hand of a middle note then depends on them; the bass tones are the left hand's and the
  // top one the right's whatever else is heard.
  for (const auto& n : doc.notes) {
    EXPECT_GE(n.finger, 1);
    EXPECT_LE(n.finger, 5);
  }
  auto hand_of = [&](int pitch, int64_t time) -> std::optional<bool> {
    for (const auto& n : doc.notes)
      if (n.note == pitch && std::llabs(n.time - time) <= 60) return n.left;
    return std::nullopt;
  };
  EXPECT_EQ(hand_of(48, 2000), std::optional<bool>(true));
  EXPECT_EQ(hand_of(55, 2000), std::optional<bool>(true));
  EXPECT_EQ(hand_of(79, 3200), std::optional<bool>(false));

  auto first = start_file_import(*created, dir / "Tune.wav");
  auto second = start_file_import(*created, dir / "Tune.wav");
  auto bad = start_file_import(*created, dir / "Noise.wav");
  ASSERT_TRUE(first && second && bad);
  ASSERT_TRUE(app.imports.wait_idle(300s));
  for (const auto& id : {*first, *second}) {
    auto song = db::get_song_row(*app.db, id).value().value();
    EXPECT_EQ(song.status, SongStatus::Ready) << song.error.value_or("");
    EXPECT_EQ(song.duration_ms, 4000);
    EXPECT_EQ(song.audio_path, (app.media_dir / (id + ".wav")).string());
    auto notes = db::load_song_notes(*app.db, id);
    ASSERT_TRUE(notes) << error_text(notes.error());
    EXPECT_EQ(*notes, doc);
  }
  auto failed = db::get_song_row(*app.db, *bad).value().value();
  EXPECT_EQ(failed.status, SongStatus::Failed);
  EXPECT_FALSE(failed.error.value_or("").empty());
}

TEST(TranscribeStageImport, AMissingModelStopsTheStart) {
  testing::TempDir dir;
  fs::create_directories(dir / "res/models");
  AppStateOptions options;
  options.data_dir = dir / "data";
  options.resource_dir = dir / "res";
  const fs::path core = dir / "res/models/transkun_core.onnx", hands = dir / "res/models/hands.onnx";
  // Both models are absent, and the error names the core file, so the transcriber is loaded before
  // the hand model.
  auto no_core = AppState::create(nullptr, options);
  ASSERT_FALSE(no_core);
  EXPECT_EQ(error_text(no_core.error()),
            "model load failed: " + core.string() + ": File at `" + core.string() + "` does not exist");
  // With the transcriber's two files in place, creation gets past it and stops at the hand model,
  // the one file still absent.
  for (const char* f : {"transkun_core.onnx", "transkun_aux.safetensors"}) fs::create_symlink(kModels / f, dir / "res/models" / f);
  auto no_hands = AppState::create(nullptr, options);
  ASSERT_FALSE(no_hands);
  EXPECT_EQ(error_text(no_hands.error()), "hand model " + hands.string() + ": File at `" + hands.string() + "` does not exist");
}

}  // namespace
}  // namespace nv
