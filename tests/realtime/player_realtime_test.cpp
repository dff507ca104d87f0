// The player controller driven from several threads while a fake render loop steps the transport,
// as the audio device would; and the transport step checked for allocations.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/player/player.h"
#include "core/player/transport.h"
#include "tests/support/alloc_counter.h"

namespace nv::player {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kFrames = 256;

// A song of `chords` chords per hand, 50 ms apart, the hands 20 ms apart, with the sustain held.
void load_song(Player& p, const std::string& id, int chords) {
  std::vector<Note> notes;
  for (int i = 0; i < chords; ++i) {
    for (int k = 0; k < 3; ++k) {
      Note n;
      n.time = 1000 + 50 * i;
      n.duration = 300;
      n.note = static_cast<uint8_t>(40 + (i + 4 * k) % 24);
      n.left = true;
      n.velocity = 70;
      notes.push_back(n);
      n.time += 20;
      n.note = static_cast<uint8_t>(n.note + 30);
      n.left = false;
      notes.push_back(n);
    }
  }
  p.load(id, build_chord_table(notes), {{0, 1000000, 64, 127}}, 0, true);
}

// The render callback's transport part: lock, step, check, unlock.
struct FakeRender {
  std::shared_ptr<PlayerSharedCell> cell;
  PendingNotes pending{};
  uint64_t seen_reset = 0;
  uint64_t steps = 0;
  uint64_t notes = 0;

  void step() {
    std::lock_guard lock(cell->mutex);
    PlayerShared& s = cell->state;
    testing::count_allocations(true);
    transport_step(s, TransportInput{kFrames, kRate, Clock::now()}, seen_reset, pending);
    testing::count_allocations(false);
    ++steps;
    notes += pending.size();
    ASSERT_LE(s.left_index, s.left_chords.size());
    ASSERT_LE(s.right_index, s.right_chords.size());
    if (s.waiting_left) {
      ASSERT_EQ(*s.waiting_left, s.left_index);
    }
    if (s.waiting_right) {
      ASSERT_EQ(*s.waiting_right, s.right_index);
    }
    ASSERT_GE(s.position_ms, 0.0);
    ASSERT_LE(s.position_ms, std::max(s.duration_ms, 0.0));
    ASSERT_GE(s.speed, kMinSpeed);
    ASSERT_LE(s.speed, kMaxSpeed);
    for (size_t i = 0; i < s.pressed.size(); ++i)
      for (size_t j = i + 1; j < s.pressed.size(); ++j) ASSERT_NE(s.pressed[i], s.pressed[j]);
  }
};

TEST(TransportRealtime, StepsThroughASongWithoutAllocating) {
  Player player(nullptr);
  load_song(player, "song", 400);
  player.set_wait(Hand::Left, false);  // left chords pass and sound
  player.set_speed(2.0);
  player.toggle();
  FakeRender render{player.shared()};
  testing::reset_counted_allocations();
  const uint64_t before = player.state().version;
  while (player.state().playing || player.state().waiting_right) {
    render.step();
    if (player.state().waiting_right) {
      // Play the awaited right chord.
      std::vector<uint8_t> keys;
      {
        std::lock_guard lock(render.cell->mutex);
        const PlayerShared& s = render.cell->state;
        for (const Note& n : s.right_chords[s.right_index].notes) keys.push_back(n.note);
      }
      for (uint8_t k : keys) player.press(k, false);
      for (uint8_t k : keys) player.release(k);
    }
    ASSERT_LT(render.steps, 100000u);
  }
  EXPECT_EQ(testing::counted_allocations(), 0u);
  EXPECT_EQ(render.notes, 400u * 3);
  EXPECT_DOUBLE_EQ(player.state().position_ms, player.state().duration_ms);
  EXPECT_EQ(player.state().right_index, 400u);
  EXPECT_GT(player.state().version, before);
}

TEST(PlayerStress, ControllerThreadsRaceTheRenderLoop) {
  constexpr int kControllers = 4;
  constexpr int kOpsPerController = 3000;
  std::atomic<Player*> self{nullptr};
  std::atomic<uint64_t> published{0};
  std::atomic<bool> stop{false};
  // The callback reads the state again, as a front end may; it runs outside the lock.
  Player player([&](PlayerState s) {
    if (Player* p = self.load()) {
      const PlayerState again = p->state();
      EXPECT_GE(again.speed, kMinSpeed);
    }
    (void)s;
    published.fetch_add(1, std::memory_order_relaxed);
  });
  self = &player;
  load_song(player, "a", 300);
  testing::reset_counted_allocations();

  std::thread render([&] {
    FakeRender r{player.shared()};
    NoteChannel channel;
    while (!stop.load()) {
      // The "player" thread's stream rebuild: a fresh channel now and then.
      if (r.steps % 500 == 0) {
        channel = NoteChannel::make();
        player.set_note_sender(std::move(channel.sender));
      }
      r.step();
      while (channel.receiver.try_receive()) {
      }
    }
  });
  std::thread publisher([&] {
    uint64_t last = UINT64_MAX;
    while (!stop.load()) {
      PlayerState snap;
      bool playing = false;
      uint64_t version = 0;
      {
        auto cell = player.shared();
        std::lock_guard lock(cell->mutex);
        playing = cell->state.playing;
        version = cell->state.version;
        snap = cell->state.snapshot();
      }
      if (version != last || playing) player.publish(std::move(snap));
      last = version;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> controllers;
  for (int t = 0; t < kControllers; ++t) {
    controllers.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      for (int i = 0; i < kOpsPerController; ++i) {
        const uint8_t key = static_cast<uint8_t>(40 + pick(60));
        switch (pick(16)) {
          case 0: player.press(key, pick(2) == 0); break;
          case 1: player.release(key); break;
          case 2: player.mic_press(key); break;
          case 3: player.toggle(); break;
          case 4: player.seek(pick(20000) - 1000); break;
          case 5: player.set_speed(pick(30) / 10.0); break;
          case 6: player.set_wait(pick(2) ? Hand::Left : Hand::Right, pick(2) == 0); break;
          case 7: player.set_source(pick(2) ? PlaybackSource::Piano : PlaybackSource::Recording); break;
          case 8: player.restart(); break;
          case 9: player.pause(); break;
          case 10: if (pick(8) == 0) load_song(player, pick(2) ? "a" : "b", 50 + pick(200)); break;
          case 11: if (pick(16) == 0) player.unload(); break;
          case 12: player.notes_saved(pick(2) ? "a" : "b", build_chord_table({}), {}, 0); break;
          case 13: player.play_note(key, 300); break;
          default: (void)player.state(); break;
        }
      }
    });
  }
  for (auto& c : controllers) c.join();
  stop = true;
  render.join();
  publisher.join();
  EXPECT_EQ(testing::counted_allocations(), 0u) << "the transport step allocated";
  EXPECT_GE(published.load(), static_cast<uint64_t>(kControllers * kOpsPerController) / 2);
}

}  // namespace
}  // namespace nv::player
