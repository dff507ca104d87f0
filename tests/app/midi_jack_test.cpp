// The MIDI hub end to end with a real MIDI server: a JACK server with the dummy driver and a JACK
// client as the keyboard, which plays the chords of a demo piece through wait mode, is unplugged and
// plugged again.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/library/demo_library.h"
#include "app/player/midi_hub.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/util.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_render.h"
#include "tests/support/jack_keyboard.h"

namespace nv::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using player::Hand;

class LineLog : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const override { return level >= log::Level::Info; }
  void write(log::Level, std::string_view target, std::string_view message) override {
    if (target != kMidiLogTarget) return;
    std::lock_guard lock(mutex_);
    lines_.insert(std::string(message));
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex_);
    return lines_.count(line) != 0;
  }

 private:
  std::mutex mutex_;
  std::multiset<std::string> lines_;
};

// Asks list_midi_inputs until `want` holds of the answer or 5 s have passed.
template <class Want>
bool inputs_become(MidiHub& hub, Want want) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (want(list_midi_inputs(hub)["connected"])) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Sends the message and waits until `done` holds; sends it again every 250 ms while it does not (a
// server under heavy load may drop a cycle's events, as a player would press again). False after 5 s.
template <class Done>
bool send_until(testing::JackKeyboard& keyboard, const std::vector<uint8_t>& message, Done done) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    keyboard.send(message);
    const auto retry = Clock::now() + 250ms;
    while (Clock::now() < retry) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
  }
  return false;
}

TEST(MidiJack, AKeyboardPlaysADemoPieceThroughWaitModeAndIsPluggedAgain) {
  testing::JackServer server;
  ASSERT_TRUE(server.ready()) << "jackd did not start";
  auto log_lines = std::make_shared<LineLog>();
  log::set_sink(log_lines);

  auto text = read_file(std::filesystem::path(NORVANE_BUILD_DIR) / "share/norvane/library/minuet-g.json");
  ASSERT_TRUE(text) << error_text(text.error());
  auto piece = parse_piece_notes(*text);
  ASSERT_TRUE(piece) << error_text(piece.error());
  const player::ChordTable table = player::build_chord_table(piece->notes);
  ASSERT_GT(table.left.size(), 10u);
  ASSERT_GT(table.right.size(), 10u);

  auto app = std::make_shared<testing::FakeApp>();
  auto player = std::make_shared<player::Player>(nullptr);
  player->load("minuet-g", table, piece->pedals, 0, false);
  auto keyboard = std::make_unique<testing::JackKeyboard>("nv-keys");
  ASSERT_TRUE(keyboard->ok());
  auto hub = MidiHub::start(app, player, make_system_midi(MidiBackend::Jack));

  const Json listed = Json::array({"nv-keys:out"});
  ASSERT_TRUE(inputs_become(*hub, [&](const Json& names) { return names == listed; }));
  EXPECT_TRUE(log_lines->has("midi: using JACK"));
  EXPECT_TRUE(log_lines->has("midi: listening to nv-keys:out"));

  // Play: at every stop, the keyboard plays the chords the song waits at, the keys after the first by
  // running status, and lets go once the player moved on.
  testing::FakeRender render(player);
  player->toggle();
  size_t stops = 0;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    player::PlayerState s = player->state();
    if (!s.playing && !s.waiting_left && !s.waiting_right && s.position_ms >= s.duration_ms) break;
    std::vector<uint8_t> keys;
    if (s.waiting_left)
      for (const Note& n : table.left[*s.waiting_left].notes) keys.push_back(n.note);
    if (s.waiting_right)
      for (const Note& n : table.right[*s.waiting_right].notes) keys.push_back(n.note);
    if (keys.empty()) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    std::vector<uint8_t> on = {0x90};
    std::vector<uint8_t> off = {0x80};
    for (uint8_t k : keys) {
      on.insert(on.end(), {k, 90});
      off.insert(off.end(), {k, 0});
    }
    ASSERT_TRUE(send_until(*keyboard, on, [&] {
      const player::PlayerState now = player->state();
      return now.waiting_left != s.waiting_left || now.waiting_right != s.waiting_right;
    })) << "the chord at " << s.position_ms << " ms was not taken";
    keyboard->send(off);
    stops += 1;
  }
  const player::PlayerState end = player->state();
  EXPECT_EQ(end.position_ms, end.duration_ms);
  EXPECT_EQ(end.left_index, table.left.size());
  EXPECT_EQ(end.right_index, table.right.size());
  EXPECT_GT(stops, 0u);

  // Unplugged and plugged in again.
  keyboard.reset();
  EXPECT_TRUE(inputs_become(*hub, [](const Json& names) { return names.empty(); }));
  EXPECT_TRUE(log_lines->has("midi: nv-keys:out unplugged"));
  // The old client's name may take a moment to be free again on a loaded machine.
  for (int attempt = 0; attempt < 50; ++attempt) {
    keyboard = std::make_unique<testing::JackKeyboard>("nv-keys");
    if (keyboard->ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(keyboard->ok());
  ASSERT_TRUE(inputs_become(*hub, [&](const Json& names) { return names == listed; }));
  auto pressed_is = [&](std::vector<uint8_t> keys) { return [&, keys] { return player->state().pressed == keys; }; };
  EXPECT_TRUE(send_until(*keyboard, {0x90, 61, 1, 0xF8, 62, 90}, pressed_is({61, 62})));
  EXPECT_TRUE(send_until(*keyboard, {61, 0}, pressed_is({62}))) << "released by running status";
  EXPECT_TRUE(send_until(*keyboard, {0x80, 62, 64}, pressed_is({})));
  EXPECT_GE(app->recorder->events().size(), 3u) << "plugged, unplugged, plugged again";

  hub.reset();
  log::set_sink(nullptr);
}

}  // namespace
}  // namespace nv::app
