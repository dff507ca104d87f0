// The microphone end to end on a PulseAudio server of the test's own: a second null sink whose monitor
// is the default input, the opening of a demo piece rendered with fluidsynth and played into it with
// paplay, and the player in wait mode for both hands taking every chord it hears, switched and watched
// through set_mic and mic_state.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/library/demo_library.h"
#include "app/player/mic_hub.h"
#include "core/midi/smf.h"
#include "core/player/chords.h"
#include "tests/support/fake_render.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/commands/command_harness.h"

namespace nv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kBuild = NORVANE_BUILD_DIR;
// The opening of the piece the test plays (ten notes of the right hand, the E and D sharp among them
// struck again and again, then the left hand's three soft notes up from the low A), and how often the
// whole opening may be played before the player must have taken every chord (a player who was not heard
// plays again).
constexpr const char* kPiece = "fur-elise";
constexpr int64_t kExcerptMs = 3000;
constexpr int kPlays = 3;
constexpr const char* kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// The notes as a one-track file at 1 ms per tick, for fluidsynth.
void write_midi(const fs::path& path, const std::vector<Note>& notes) {
  struct Timed {
    int64_t ms;
    midi::Event event;
  };
  std::vector<Timed> timed;
  for (const Note& n : notes) {
    timed.push_back({n.time, midi::Event::channel_message(0, midi::kNoteOn, 0, n.note, n.velocity)});
    timed.push_back({n.time + n.duration, midi::Event::channel_message(0, midi::kNoteOff, 0, n.note, 0)});
  }
  std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.ms < b.ms; });
  midi::Smf smf;
  smf.format = 0;
  smf.timing.ticks_per_beat = 500;  // with the default 500000 us per beat: one tick per millisecond
  smf.tracks.emplace_back();
  int64_t last = 0;
  for (Timed& t : timed) {
    t.event.delta = static_cast<uint32_t>(t.ms - last);
    last = t.ms;
    smf.tracks[0].push_back(std::move(t.event));
  }
  const std::vector<uint8_t> bytes = midi::write_smf(smf);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

bool at_end(const player::PlayerState& s, const player::ChordTable& table) {
  return s.left_index == table.left.size() && s.right_index == table.right.size();
}

TEST(MicEndToEnd, APieceHeardThroughTheDefaultInputTakesEveryWaitedChord) {
  testing::TempDir dir;
  testing::PulseServer pulse(dir.path(), {"out", "room"});
  ASSERT_TRUE(pulse.start());
  ASSERT_EQ(pulse.run("pactl set-default-source room.monitor"), 0);
  setenv("PULSE_SERVER", pulse.address().c_str(), 1);

  auto text = read_file(kBuild / "share/norvane/library" / (std::string(kPiece) + ".json"));
  ASSERT_TRUE(text) << error_text(text.error());
  auto piece = parse_piece_notes(*text);
  ASSERT_TRUE(piece) << error_text(piece.error());
  std::vector<Note> notes = piece->notes;
  std::erase_if(notes, [](const Note& n) { return n.time >= kExcerptMs; });
  const player::ChordTable table = player::build_chord_table(notes);
  ASSERT_GE(table.left.size(), 3u);
  ASSERT_GE(table.right.size(), 3u);
  write_midi(dir / "opening.mid", notes);
  const fs::path wav = dir / "opening.wav";
  ASSERT_EQ(testing::wait_exit(testing::spawn_shell(std::string("fluidsynth -ni -q -r 48000 -F ") + wav.string() +
                                                    " " + kSoundFont + " " + (dir / "opening.mid").string() +
                                                    " >/dev/null 2>&1")),
            0);

  auto app = std::make_shared<testing::FakeApp>();
  auto player = std::make_shared<player::Player>(nullptr);
  player->load(kPiece, table, {}, 0, false);
  app->managed().manage(MicHub::start(*app, player, kBuild / "share/norvane/models"));
  auto mic_state = [&] { return testing::call(app, "mic_state").value; };
  EXPECT_EQ(mic_state(), (Json{{"on", false}, {"device", nullptr}, {"error", nullptr}}));
  ASSERT_TRUE(testing::call(app, "set_mic", Json{{"on", true}}).ok);
  const auto on_by = Clock::now() + 10s;
  while (Clock::now() < on_by && mic_state()["on"] != true) std::this_thread::sleep_for(20ms);
  const Json on = mic_state();
  ASSERT_EQ(on["on"], true) << on.dump();
  EXPECT_TRUE(on["device"].is_string()) << on.dump();
  EXPECT_TRUE(on["error"].is_null()) << on.dump();

  testing::FakeRender render(player);
  player->toggle();
  int plays = 0;
  while (plays < kPlays && !at_end(player->state(), table)) {
    plays += 1;
    const pid_t paplay = testing::spawn_shell(pulse.env() + " paplay -d room " + wav.string());
    int status = 0;
    while (waitpid(paplay, &status, WNOHANG) == 0) {
      if (at_end(player->state(), table)) {
        kill(paplay, SIGTERM);
        testing::wait_exit(paplay);
        break;
      }
      const Json heard = mic_state();
      EXPECT_EQ(heard["on"], true) << heard.dump();
      EXPECT_TRUE(heard["error"].is_null()) << heard.dump();
      std::this_thread::sleep_for(100ms);
    }
    // The last chord's onsets are still on their way through the listener when paplay ends.
    const auto settle = Clock::now() + 1s;
    while (Clock::now() < settle && !at_end(player->state(), table)) std::this_thread::sleep_for(20ms);
  }
  const player::PlayerState end = player->state();
  EXPECT_EQ(end.left_index, table.left.size()) << "after " << plays << " plays";
  EXPECT_EQ(end.right_index, table.right.size()) << "after " << plays << " plays";
  std::printf("the opening was played %d times\n", plays);

  ASSERT_TRUE(testing::call(app, "set_mic", Json{{"on", false}}).ok);
  const auto off_by = Clock::now() + 10s;
  while (Clock::now() < off_by && mic_state()["on"] != false) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(mic_state()["on"], false);
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace nv::app
