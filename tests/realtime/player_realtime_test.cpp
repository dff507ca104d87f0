// The player controller driven from several threads while a fake render loop steps the transport,
// as the audio device would; the transport step and the whole render callback checked for
// allocations.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/player/player.h"
#include "core/player/render.h"
#include "core/player/transport.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/note_builder.h"

namespace nv::player {
namespace {

// Runs the player under load and checks that its realtime side does not allocate and keeps its
// state consistent. FakeRender steps the transport alone and checks the shared state under the
// lock after a step; the later tests run the whole render_callback with a sampler and a recording.
// Both paths are first played through a song on one thread, then raced against controller threads
// issuing random operations. Allocation counting is switched on just around the realtime call, and
// the counter has to be reset before a run and read once the threads are joined.
constexpr uint32_t kRate = 48000;
constexpr uint64_t kFrames = 256;

// A song of `chords` chords per hand, 50 ms apart, the hands 20 ms apart, with the sustain held.
void load_song(Player& p, const std::string& id, int chords) {
  constexpr testing::NoteBuilder shape = testing::NoteBuilder{}.lasting(300).velocity(70);
  std::vector<Note> notes;
  for (int i = 0; i < chords; ++i) {
    for (int k = 0; k < 3; ++k) {
      const int64_t time = 1000 + 50 * i;
      // k shifts the pitch by 0, 4 and 8 within a range of 24, so a chord's three keys differ.
      // Left keys fall in 40 to 63 and right keys in 70 to 93.
      const auto pitch = static_cast<uint8_t>(40 + (i + 4 * k) % 24);
      notes.push_back(shape(time, pitch).left());
      notes.push_back(shape(time + 20, static_cast<uint8_t>(pitch + 30)));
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
    // Counting starts after the lock is taken and ends before the checks, so it covers the
    // transport step and nothing around it.
    testing::count_allocations(true);
    transport_step(s, TransportInput{kFrames, kRate, Clock::now()}, seen_reset, pending);
    testing::count_allocations(false);
    ++steps;
    notes += pending.size();
    // An index equal to the size is valid: the hand has no chords left.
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
  // Playing may be false while a chord is awaited, so waiting_right keeps the loop going; the
  // limit on steps ends it if the song gets stuck.
  while (player.state().playing || player.state().waiting_right) {
    render.step();
    if (player.state().waiting_right) {
      // Play the awaited right chord.
      std::vector<uint8_t> keys;
      {
        // The keys are copied out because the chord belongs to the state the lock protects, and
        // the lock is given up before press and release are called.
        std::lock_guard lock(render.cell->mutex);
        const PlayerShared& s = render.cell->state;
        for (const Note& n : s.right_chords[s.right_index].notes) keys.push_back(n.note);
      }
      // The whole chord goes down before a key is released, so its three keys are held together.
      for (uint8_t k : keys) player.press(k, false);
      for (uint8_t k : keys) player.release(k);
    }
    ASSERT_LT(render.steps, 100000u);
  }
  EXPECT_EQ(testing::counted_allocations(), 0u);
  // The left hand's 400 chords of 3 notes come out of the transport; the right ones are played by
  // the test and are not counted here.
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
    // The pointer is null until it is set below, so a call made during construction does not reach
    // the unfinished player.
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
        // The count of steps starts at 0, so the first pass creates the channel. On later passes
        // the old receiver is gone before the new sender is set, and a play_note in between meets
        // a channel without a receiver.
        channel = NoteChannel::make();
        player.set_note_sender(std::move(channel.sender));
      }
      r.step();
      // Empties the queue, since there is no sampler here to use the notes.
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
      // Published after the lock is released, because the callback calls state() again. During
      // playback a snapshot goes out even if the version is unchanged.
      if (version != last || playing) player.publish(std::move(snap));
      last = version;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> controllers;
  for (int t = 0; t < kControllers; ++t) {
    controllers.emplace_back([&, t] {
      // Fixed seeds make a thread's sequence of operations repeatable; how the threads interleave
      // still varies.
      std::mt19937 rng(1234 + t);
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      for (int i = 0; i < kOpsPerController; ++i) {
        const uint8_t key = static_cast<uint8_t>(40 + pick(60));
        switch (pick(16)) {
          case 0: player.press(key, pick(2) == 0); break;
          case 1: player.release(key); break;
          case 2: player.mic_press(key); break;
          case 3: player.toggle(); break;
          // Seeks run from -1000 to 18999 and the speeds below from 0 to 2.9; the checks in
          // FakeRender require the state to stay within its limits whatever is asked.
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
  // stop is set after the controllers have finished, so rendering and publishing run alongside
  // them to the end. The joins must come before the locals the threads refer to go away.
  for (auto& c : controllers) c.join();
  stop = true;
  render.join();
  publisher.join();
  EXPECT_EQ(testing::counted_allocations(), 0u) << "the transport step allocated";
  EXPECT_GE(published.load(), static_cast<uint64_t>(kControllers * kOpsPerController) / 2);
}

// A bank of short flat samples, one region per octave, in memory.
std::shared_ptr<SoundBankSlot> small_bank() {
  auto bank = std::make_shared<SoundBank>();
  bank->rate = 44100;
  // Regions from pitch - 6 to pitch + 5 are 12 keys wide and meet without gap or overlap: 24
  // covers 18 to 29, 36 covers 30 to 41, and the last ends at 113. The keys used by the tests, 30
  // to 99, lie inside.
  for (int pitch = 24; pitch <= 108; pitch += 12) {
    auto sample = std::make_shared<Sample>();
    sample->left.assign(44100 * 3, 8000);
    sample->right.assign(44100 * 3, -8000);
    bank->regions.push_back(SampleRegion{sample, static_cast<uint8_t>(pitch), static_cast<uint8_t>(pitch - 6),
                                         static_cast<uint8_t>(pitch + 5), 0, 127});
  }
  auto slot = std::make_shared<SoundBankSlot>();
  slot->set(bank);
  return slot;
}

// A stereo recording of a slow sweep, 44.1 kHz, so the on-the-fly resampling runs as well.
std::shared_ptr<const Recording> sweep(double seconds) {
  auto rec = std::make_shared<Recording>();
  rec->rate = 44100;
  const auto n = static_cast<std::size_t>(seconds * rec->rate);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rec->rate;
    // The phase (200 + 20t)t has the derivative 200 + 40t, so the tone climbs from 200 Hz to 1400
    // Hz over 30 s.
    rec->left.push_back(static_cast<int16_t>(12000 * std::sin(2 * M_PI * (200 + 20 * t) * t)));
    rec->right.push_back(static_cast<int16_t>(-rec->left.back()));
  }
  return rec;
}

TEST(RenderCallbackRealtime, AWholeSongAllocatesNothing) {
  for (PlaybackSource source : {PlaybackSource::Piano, PlaybackSource::Recording}) {
    Player player(nullptr);
    load_song(player, "song", 400);
    player.attach_recording("song", sweep(30));
    player.set_source(source);
    player.set_wait(Hand::Left, false);
    player.set_wait(Hand::Right, false);
    player.set_speed(source == PlaybackSource::Piano ? 1.5 : 0.7);
    NoteChannel channel = NoteChannel::make();
    RenderState render(player.shared(), small_bank(), std::move(channel.receiver), kRate, 2);
    player.set_note_sender(std::move(channel.sender));
    player.toggle();
    std::vector<float> out(512 * 2);
    testing::reset_counted_allocations();
    uint64_t callbacks = 0;
    std::size_t most_voices = 0;
    float loudest = 0;
    while (player.state().playing) {
      if (callbacks % 16 == 0) player.play_note(static_cast<uint8_t>(30 + callbacks % 70), 300);
      if (callbacks == 500) player.seek(2500);  // a jump re-primes the recording
      // The controller calls above stay outside the counted stretch, as they may allocate.
      testing::count_allocations(true);
      render_callback(render, out.data(), out.size());
      testing::count_allocations(false);
      most_voices = std::max(most_voices, render.sampler.voices.size());
      for (float x : out) loudest = std::max(loudest, std::fabs(x));
      ASSERT_LT(++callbacks, 100000u);
    }
    // The release and the reverb tail, with the voices still sounding.
    for (int i = 0; i < 200; ++i) {
      testing::count_allocations(true);
      render_callback(render, out.data(), out.size());
      testing::count_allocations(false);
    }
    player.unload();  // the recording leaves the callback, to be freed by the "player" thread
    testing::count_allocations(true);
    render_callback(render, out.data(), out.size());
    testing::count_allocations(false);
    EXPECT_EQ(render.recording, nullptr);
    // Releases what the callback handed over instead of freeing it itself, here with counting off.
    render.retired.drain();
    EXPECT_EQ(testing::counted_allocations(), 0u) << serialize_playback_source(source);
    // Six notes per 50 ms at speed 1.5 are 180 a second. With a hold of at least 50 ms and a
    // release of 600 ms, some 117 would overlap, well above the 64 places.
    if (source == PlaybackSource::Piano) {
      EXPECT_EQ(most_voices, kMaxVoices);  // stealing was exercised
    }
    // Guards against a run that allocates nothing because it plays nothing.
    EXPECT_GT(loudest, 0.05f) << serialize_playback_source(source);
  }
}

TEST(RenderCallbackRealtime, ControllersRaceTheRenderCallback) {
  Player player([](PlayerState) {});
  load_song(player, "a", 300);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> misses{0};
  testing::reset_counted_allocations();
  std::thread audio([&] {
    NoteChannel channel = NoteChannel::make();
    RenderState render(player.shared(), small_bank(), std::move(channel.receiver), kRate, 2);
    player.set_note_sender(std::move(channel.sender));
    std::vector<float> out(256 * 2);
    while (!stop.load()) {
      // load_song allocates on the controller threads meanwhile, so the zero expected at the end
      // relies on this switch covering the calling thread alone.
      testing::count_allocations(true);
      render_callback(render, out.data(), out.size());
      testing::count_allocations(false);
    }
    // The RenderState is local to this thread, so its count is copied out before it goes away.
    misses = render.lock_misses.load();
  });
  std::vector<std::thread> controllers;
  for (int t = 0; t < 3; ++t) {
    controllers.emplace_back([&, t] {
      std::mt19937 rng(99 + t);
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      for (int i = 0; i < 2000; ++i) {
        const uint8_t key = static_cast<uint8_t>(40 + pick(60));
        switch (pick(10)) {
          case 0: player.press(key, true); break;
          case 1: player.release(key); break;
          case 2: player.toggle(); break;
          case 3: player.seek(pick(20000)); break;
          case 4: player.set_wait(pick(2) ? Hand::Left : Hand::Right, pick(2) == 0); break;
          case 5: player.restart(); break;
          case 6: if (pick(8) == 0) load_song(player, pick(2) ? "a" : "b", 50 + pick(200)); break;
          case 7: player.play_note(key, 300); break;
          case 8: player.set_speed(pick(20) / 10.0); break;
          default: (void)player.state(); break;
        }
      }
    });
  }
  for (auto& c : controllers) c.join();
  stop = true;
  audio.join();
  EXPECT_EQ(testing::counted_allocations(), 0u) << "the render callback allocated";
  // Printed, not checked, because how often the lock is busy depends on scheduling.
  std::printf("render callbacks that found the lock busy: %llu\n", static_cast<unsigned long long>(misses.load()));
}

}  // namespace
}  // namespace nv::player
