// The player controller: its operations, what it publishes, and the state's JSON.
#include <cmath>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "core/player/player.h"
#include "core/player/transport.h"
#include "tests/support/note_builder.h"

namespace nv::player {
namespace {

// The notes here last 200 ms at velocity 80 unless a case says otherwise.
constexpr testing::NoteBuilder note = testing::NoteBuilder{}.lasting(200).velocity(80);

// A player whose published states are kept.
struct Fixture {
  // Guards published: the state callback locks it to append, and last and count lock it to read.
  std::mutex m;
  std::vector<PlayerState> published;
  // Declared after m and published because its callback uses both through this. Members are built
  // in order and destroyed in reverse, so the two outlive the player.
  Player player{[this](PlayerState s) {
    std::lock_guard lock(m);
    published.push_back(std::move(s));
  }};

  // Returns a copy of the newest published state. Something must have been published first, since
  // back() on an empty vector is undefined.
  PlayerState last() {
    std::lock_guard lock(m);
    return published.back();
  }
  size_t count() {
    std::lock_guard lock(m);
    return published.size();
  }
  // Runs f on the live state under the player's own lock and returns its result by value. f must
  // not call player methods that take the same lock. A change made here is not published by
  // itself, so last() shows it only after a later publish; player.state() reads the current state.
  template <class F>
  auto with_shared(F&& f) {
    auto cell = player.shared();
    std::lock_guard lock(cell->mutex);
    return f(cell->state);
  }
  // Left chords at 1000 + 500 i for i < 10 (keys 48 + i); right chords at 1000, 2000, 3000; ends at 6000.
  void load_song(const std::string& id = "a", bool has_audio = true) {
    std::vector<Note> notes;
    for (int i = 0; i < 10; ++i) notes.push_back(note(1000 + 500 * i, static_cast<uint8_t>(48 + i)).left());
    for (int i = 0; i < 3; ++i) notes.push_back(note(1000 + 1000 * i, static_cast<uint8_t>(72 + i)));
    // Makes a fourth right chord and sets the song's end at 5000 + 1000. The last left note starts
    // at 5500 and is over by 5700.
    notes.push_back(note(5000, 80).lasting(1000));
    player.load(id, build_chord_table(notes), {{0, 3000, 64, 127}}, 1500, has_audio);
  }
};

TEST(PlayerState, JsonHasItsKeysInOrderAndNullForNonFiniteNumbers) {
  PlayerState s;
  // Whole numbers of type double keep their ".0", and the version is not part of the JSON.
  EXPECT_EQ(serialize_player_state(s),
            R"({"songId":null,"positionMs":0.0,"durationMs":0.0,"playing":false,"speed":1.0,"source":"piano",)"
            R"("waitLeft":true,"waitRight":true,"leftIndex":0,"rightIndex":0,"waitingLeft":null,)"
            R"("waitingRight":null,"pressed":[]})");
  // The quote inside the id must come out escaped. JSON has no notation for NaN or infinity, so
  // the position and the duration below must turn into null.
  s.song_id = "x\"y";
  s.position_ms = std::nan("");
  s.duration_ms = std::numeric_limits<double>::infinity();
  s.speed = 0.25;
  s.playing = true;
  s.source = PlaybackSource::Recording;
  s.wait_right = false;
  s.left_index = 8;
  s.right_index = 3;
  s.waiting_left = 7;
  s.pressed = {60, 64};
  EXPECT_EQ(serialize_player_state(s),
            R"({"songId":"x\"y","positionMs":null,"durationMs":null,"playing":true,"speed":0.25,)"
            R"("source":"recording","waitLeft":true,"waitRight":false,"leftIndex":8,"rightIndex":3,)"
            R"("waitingLeft":7,"waitingRight":null,"pressed":[60,64]})");
}

// The names are matched with their case, so "Piano" is rejected, and the error quotes the text as
// it was given.
TEST(PlaybackSourceText, ReadsTheTwoNamesAndRejectsOthers) {
  EXPECT_EQ(parse_playback_source("piano").value(), PlaybackSource::Piano);
  EXPECT_EQ(parse_playback_source("recording").value(), PlaybackSource::Recording);
  auto bad = parse_playback_source("Piano");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown variant `Piano`, expected `piano` or `recording`");
  EXPECT_EQ(serialize_playback_source(PlaybackSource::Recording), "recording");
}

// Operations that change nothing visible still publish once and raise the version by one, such as
// releasing a key that is not held or setting a wait that is already on.
TEST(Player, EveryChangePublishesOnceWithANewVersion) {
  Fixture f;
  f.load_song();
  // The operations run in this order on one player, each starting from the state the previous one
  // left. Restart stops the transport, which is why mic_press finds it paused, and unload comes
  // last because it removes the song.
  struct Op {
    const char* name;
    std::function<void(Player&)> run;
  } ops[] = {
      {"seek", [](Player& p) { p.seek(1200); }},
      {"toggle", [](Player& p) { p.toggle(); }},
      {"pause", [](Player& p) { p.pause(); }},
      {"press", [](Player& p) { p.press(60, false); }},
      {"release of a key not held", [](Player& p) { p.release(99); }},
      {"set_wait", [](Player& p) { p.set_wait(Hand::Left, true); }},
      {"set_speed", [](Player& p) { p.set_speed(0.5); }},
      {"restart", [](Player& p) { p.restart(); }},
      {"set_source", [](Player& p) { p.set_source(PlaybackSource::Piano); }},
      {"notes_saved of another song", [](Player& p) { p.notes_saved("other", {}, {}, 0); }},
      {"mic_press while paused", [](Player& p) { p.mic_press(30); }},
      {"unload", [](Player& p) { p.unload(); }},
  };
  for (const auto& op : ops) {
    const size_t n = f.count();
    // Taken before the operation so that the version is compared with its predecessor and not with
    // a fixed number.
    const PlayerState before = f.player.state();
    op.run(f.player);
    ASSERT_EQ(f.count(), n + 1) << op.name;
    EXPECT_EQ(f.last().version, before.version + 1) << op.name;
    EXPECT_EQ(f.last(), f.player.state()) << op.name;
  }
  const size_t n = f.count();
  f.player.state();
  f.player.play_note(60, 300);
  EXPECT_EQ(f.count(), n) << "state and play_note publish nothing";
}

TEST(Player, ReleasingAKeyNotHeldPublishesTheSameStateWithANewVersion) {
  Fixture f;
  f.player.press(60, false);
  // A second press of a held key adds no second entry, so a single release is enough to let it go.
  f.player.press(60, false);
  EXPECT_EQ(f.last().pressed, std::vector<uint8_t>{60});
  f.player.press(62, false);
  f.player.release(60);
  EXPECT_EQ(f.last().pressed, std::vector<uint8_t>{62});
  const PlayerState before = f.last();
  f.player.release(60);
  // The JSON leaves out the version, so equal text means that nothing else in the published fields
  // changed.
  EXPECT_EQ(serialize_player_state(f.last()), serialize_player_state(before));
  EXPECT_EQ(f.last().version, before.version + 1);
}

TEST(Player, ASnapshotOlderThanOnePublishedIsDropped) {
  // The "player" thread snapshots while playing, a pause lands and publishes first, and the thread's
  // publish comes after it: the page must not see the transport running again.
  Fixture f;
  f.load_song();
  f.player.toggle();
  // This snapshot carries the version from before the pause. The pause raises it, which makes the
  // later publish of this copy out of date.
  PlayerState running = f.player.state();
  f.player.pause();
  const size_t n = f.count();
  f.player.publish(running);
  EXPECT_EQ(f.count(), n);
  EXPECT_FALSE(f.last().playing);

  // The thread publishes the same version again while the transport moves; those all go out.
  PlayerState paused = f.player.state();
  // Only a version lower than the last published one is dropped. An equal version goes out, even
  // when the same snapshot is sent twice as here, because playback moves the position without
  // raising the version.
  paused.position_ms += 1;
  f.player.publish(paused);
  f.player.publish(paused);
  EXPECT_EQ(f.count(), n + 2);
}

TEST(Player, StateCallbackMayCallBackIntoThePlayer) {
  std::vector<PlayerState> seen;
  // The callback needs the player it belongs to, which does not exist until the constructor
  // returns. The pointer is therefore set afterwards, and construction itself must not publish, or
  // the callback would follow a null pointer.
  Player* self = nullptr;
  Player player([&](PlayerState s) {
    // Runs outside the lock: reading the state again must not deadlock.
    seen.push_back(self->state());
    EXPECT_EQ(seen.back(), s);
  });
  self = &player;
  player.set_speed(0.75);
  player.toggle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.back().playing);

  // Nor must changing the player from inside the callback, which publishes again.
  std::vector<double> speeds;
  Player changing([&](PlayerState s) {
    speeds.push_back(s.speed);
    // The condition ends the chain: the toggle publishes speed 1.0, set_speed then publishes 0.5,
    // and for that state the callback does nothing more.
    if (s.speed == 1.0) self->set_speed(0.5);
  });
  // Until this line self still points at the first player, so it has to be moved over before the
  // toggle publishes.
  self = &changing;
  changing.toggle();
  EXPECT_EQ(speeds, (std::vector<double>{1.0, 0.5}));
}

// The range is 0.1 to 2.0 with both ends allowed. Infinity clamps like any other large number, but
// NaN leaves the speed as it was. Its expected 0.75 comes from the case before it, so the order of
// the cases matters.
TEST(Player, SpeedIsClampedToTheSupportedRange) {
  struct Case {
    double in, out;
  } cases[] = {{0.05, 0.1}, {3, 2.0}, {0.1, 0.1}, {2.0, 2.0}, {0.75, 0.75}, {std::nan(""), 0.75},
               {-1, 0.1}, {std::numeric_limits<double>::infinity(), 2.0}};
  Fixture f;
  for (const auto& c : cases) {
    f.player.set_speed(c.in);
    EXPECT_DOUBLE_EQ(f.last().speed, c.out) << c.in;
  }
}

// An index counts the chords that start strictly before the playhead. At 1500 the left chord at
// 1500 is still the next one, giving index 1; at 1500.5 it has been passed, giving 2. NaN keeps
// the position, so its expected 2000 comes from the previous case and the order matters.
TEST(Player, SeekClampsIntoTheSongAndPointsAtTheNextChord) {
  struct Case {
    double ms;
    double position;
    uint64_t left, right;
  } cases[] = {
      {-500, 0, 0, 0},        {99999, 6000, 10, 4}, {1500, 1500, 1, 1},
      {1500.5, 1500.5, 2, 1}, {2000, 2000, 2, 1},   {std::nan(""), 2000, 2, 1},
  };
  Fixture f;
  f.load_song();
  for (const auto& c : cases) {
    // Plants a waiting chord so that the check below proves the seek cleared it.
    f.with_shared([](PlayerShared& s) { s.waiting_left = s.left_index; });
    const uint64_t gen = f.with_shared([](PlayerShared& s) { return s.seek_gen; });
    f.player.seek(c.ms);
    const PlayerState s = f.last();
    EXPECT_DOUBLE_EQ(s.position_ms, c.position) << c.ms;
    EXPECT_EQ(s.left_index, c.left) << c.ms;
    EXPECT_EQ(s.right_index, c.right) << c.ms;
    EXPECT_FALSE(s.waiting_left);
    // The counter rises by one for each seek, including the NaN one that leaves the playhead where
    // it is.
    EXPECT_EQ(f.with_shared([](PlayerShared& shared) { return shared.seek_gen; }), gen + 1);
  }
}

// Seven left chords, 1000 to 4000, start before 4500, so the next one has index 7 and is the one
// awaited. Starting passes it and moves the index to 8. The second toggle finds nothing awaited
// and only pauses, so the index stays at 8.
TEST(Player, ToggleSkipsTheAwaitedChordsAndStartsOverAtTheEnd) {
  Fixture f;
  f.load_song();
  f.player.seek(4500);
  f.with_shared([](PlayerShared& s) { s.waiting_left = 7; });
  f.player.toggle();
  EXPECT_FALSE(f.last().waiting_left);
  EXPECT_EQ(f.last().left_index, 8u);
  EXPECT_TRUE(f.last().playing);
  f.player.toggle();
  EXPECT_FALSE(f.last().playing);
  EXPECT_EQ(f.last().left_index, 8u);

  // The playhead sits exactly at the end, so the toggle has to rewind to 0 before it plays.
  f.player.seek(6000);
  f.player.toggle();
  EXPECT_DOUBLE_EQ(f.last().position_ms, 0);
  EXPECT_EQ(f.last().left_index, 0u);
  EXPECT_TRUE(f.last().playing);
}

TEST(Player, TurningAWaitedHandOffDropsItsChordAndPlaysOn) {
  Fixture f;
  f.load_song();
  f.player.seek(1000);
  // Stands in for a transport that has stopped at the left chord at 1000, which is index 0 after
  // the seek.
  f.with_shared([](PlayerShared& s) { s.waiting_left = 0; });
  f.player.set_wait(Hand::Left, false);
  EXPECT_TRUE(f.last().playing);
  EXPECT_FALSE(f.last().waiting_left);
  EXPECT_EQ(f.last().left_index, 0u) << "the awaited chord is not passed here";
  EXPECT_FALSE(f.last().wait_left);

  // The next step passes it and sounds it on the piano.
  PendingNotes pending;
  uint64_t seen = 0;
  // The right hand's wait is turned off too, or the step would stop at its chord at 1000. The step
  // covers 512 / 48000 s, about 10.7 ms, so the next left chord at 1500 stays out of reach.
  f.with_shared([&](PlayerShared& s) { s.wait_right = false; return transport_step(s, {512, 48000, Clock::now()}, seen, pending); });
  EXPECT_EQ(pending.size(), 2u);  // left 48 and right 72 at 1000
  EXPECT_EQ(f.player.state().left_index, 1u);

  // With the other hand still waiting, playing stays off.
  Fixture g;
  g.load_song();
  g.player.seek(1000);
  g.with_shared([](PlayerShared& s) { s.waiting_left = 0; s.waiting_right = 0; });
  g.player.set_wait(Hand::Left, false);
  EXPECT_FALSE(g.last().playing);
  EXPECT_EQ(g.last().waiting_right, 0u);
}

TEST(Player, RestartRewindsAndSilences) {
  Fixture f;
  f.load_song();
  f.player.seek(2500);
  f.player.toggle();
  // Loading and seeking may already have moved these counters, so the checks compare against the
  // values read just before the restart.
  const auto [seek_gen, reset_gen] = f.with_shared([](PlayerShared& s) { return std::pair(s.seek_gen, s.voice_reset_gen); });
  f.player.restart();
  EXPECT_FALSE(f.last().playing);
  EXPECT_DOUBLE_EQ(f.last().position_ms, 0);
  EXPECT_EQ(f.last().left_index, 0u);
  f.with_shared([&](PlayerShared& s) {
    EXPECT_EQ(s.seek_gen, seek_gen + 1);
    EXPECT_EQ(s.voice_reset_gen, reset_gen + 1);
  });
}

TEST(Player, UnloadKeepsTheLearnersChoicesAndTheCounters) {
  Fixture f;
  f.load_song();
  f.player.set_speed(0.5);
  f.player.set_source(PlaybackSource::Recording);
  f.player.set_wait(Hand::Right, false);
  f.player.seek(2500);
  f.player.press(60, false);
  f.player.mic_press(61);
  // Leaves the transport running with a key pressed and a microphone key held, so that unload has
  // something to clear in each of them.
  f.player.toggle();
  const Instant sounded = Clock::now();
  const auto before = f.with_shared([&](PlayerShared& s) {
    s.last_sounded[60] = sounded;
    return std::tuple(s.seek_gen, s.voice_reset_gen, s.version);
  });
  f.player.unload();
  const PlayerState s = f.last();
  // Speed, source and the two wait switches survive the unload; the other fields are back at their
  // defaults.
  EXPECT_EQ(serialize_player_state(s),
            R"({"songId":null,"positionMs":0.0,"durationMs":0.0,"playing":false,"speed":0.5,"source":"recording",)"
            R"("waitLeft":true,"waitRight":false,"leftIndex":0,"rightIndex":0,"waitingLeft":null,)"
            R"("waitingRight":null,"pressed":[]})");
  f.with_shared([&](PlayerShared& sh) {
    EXPECT_TRUE(sh.left_chords.empty());
    EXPECT_TRUE(sh.sustain_spans.empty());
    EXPECT_TRUE(sh.mic_held.empty());
    EXPECT_DOUBLE_EQ(sh.offset_ms, 0);
    EXPECT_EQ(sh.last_sounded[60], sounded);
    // Unloading is not counted as a seek, but it does ask for the sounding voices to be dropped.
    // The time a key last sounded is kept as well.
    EXPECT_EQ(sh.seek_gen, std::get<0>(before));
    EXPECT_EQ(sh.voice_reset_gen, std::get<1>(before) + 1);
    EXPECT_EQ(sh.version, std::get<2>(before) + 1);
  });
  // With no song the transport can be toggled but stops at once.
  f.player.toggle();
  EXPECT_TRUE(f.last().playing);
  PendingNotes pending;
  uint64_t seen = 0;
  // Without a song the duration is 0, so the playhead is already at the end and the first step
  // stops.
  f.with_shared([&](PlayerShared& sh) { return transport_step(sh, {512, 48000, Clock::now()}, seen, pending); });
  EXPECT_FALSE(f.player.state().playing);
}

// A different song id resets the playhead, the playing flag and the pressed keys. The duration
// comes from the chord table's end, and the pedal from 0 lasting 3000 becomes the span 0 to 3000.
TEST(Player, LoadingANewSongStartsAtTheTopWithTheDocumentsTimes) {
  Fixture f;
  f.load_song("a");
  f.player.seek(2500);
  f.player.press(60, false);
  f.player.toggle();
  f.load_song("b");
  const PlayerState s = f.last();
  EXPECT_EQ(s.song_id, "b");
  EXPECT_DOUBLE_EQ(s.duration_ms, 6000);
  EXPECT_DOUBLE_EQ(s.position_ms, 0);
  EXPECT_FALSE(s.playing);
  EXPECT_TRUE(s.pressed.empty());
  f.with_shared([](PlayerShared& sh) {
    EXPECT_EQ(sh.left_chords.size(), 10u);
    EXPECT_EQ(sh.right_chords.size(), 4u);
    EXPECT_EQ(sh.sustain_spans, (std::vector<SustainSpan>{{0, 3000}}));
    EXPECT_DOUBLE_EQ(sh.offset_ms, 1500);
  });
}

// The same id keeps the playing flag and the keys and only adjusts the playhead. The new song ends
// at 1000 + 3000, so 5500 becomes 4000, and its single chord at 1000 then lies behind, giving
// index 1. The reload counts as a seek.
TEST(Player, LoadingTheLoadedSongAgainKeepsPlayheadPlayingAndKeys) {
  Fixture f;
  f.load_song("a");
  f.player.seek(5500);
  f.player.press(60, false);
  f.player.toggle();
  const uint64_t gen = f.with_shared([](PlayerShared& s) { return s.seek_gen; });
  // The same song, now shorter: the playhead is clamped to the new end.
  f.player.load("a", build_chord_table({note(1000, 60).left().lasting(3000)}), {}, 0, true);
  const PlayerState s = f.last();
  EXPECT_DOUBLE_EQ(s.duration_ms, 4000);
  EXPECT_DOUBLE_EQ(s.position_ms, 4000);
  EXPECT_TRUE(s.playing);
  EXPECT_EQ(s.pressed, std::vector<uint8_t>{60});
  EXPECT_EQ(s.left_index, 1u);
  EXPECT_EQ(f.with_shared([](PlayerShared& sh) { return sh.seek_gen; }), gen + 1);
}

TEST(Player, ASongWithoutAudioSwitchesTheSourceToPiano) {
  struct Case {
    bool has_audio;
    PlaybackSource after;
  } cases[] = {{false, PlaybackSource::Piano}, {true, PlaybackSource::Recording}};
  for (const auto& c : cases) {
    Fixture f;
    // Set before loading, because it is the load that may override the choice. A song with audio
    // leaves Recording in place.
    f.player.set_source(PlaybackSource::Recording);
    f.load_song("a", c.has_audio);
    EXPECT_EQ(f.last().source, c.after);
  }
}

TEST(Player, SavedNotesReplaceOnlyTheLoadedSongsChords) {
  Fixture f;
  f.load_song("a");
  f.player.seek(2200);
  f.with_shared([](PlayerShared& s) { s.waiting_right = s.right_index; });
  // Read before both saves, so the later gen + 1 also proves that the other song's save did not
  // count as a seek.
  const uint64_t gen = f.with_shared([](PlayerShared& s) { return s.seek_gen; });

  f.player.notes_saved("b", build_chord_table({note(0, 60).left()}), {}, 0);
  EXPECT_EQ(f.last().song_id, "a");
  EXPECT_DOUBLE_EQ(f.last().duration_ms, 6000);
  EXPECT_EQ(f.last().waiting_right, 2u) << "another song's save leaves this one alone";
  EXPECT_EQ(f.with_shared([](PlayerShared& s) { return s.left_chords.size(); }), 10u);

  // The new song ends at 2300 + 700, so the playhead at 2200 still fits and stays. Indices are
  // worked out again from the new chords: 2000 is behind it and 2300 ahead. The awaited index
  // pointed into the old chords and has to be cleared.
  f.player.notes_saved("a", build_chord_table({note(2000, 60).left().lasting(100), note(2300, 72).lasting(700)}),
                       {{0, 100, 64, 100}}, 250);
  const PlayerState s = f.last();
  EXPECT_DOUBLE_EQ(s.duration_ms, 3000);
  EXPECT_DOUBLE_EQ(s.position_ms, 2200);
  EXPECT_EQ(s.left_index, 1u);
  EXPECT_EQ(s.right_index, 0u);
  EXPECT_FALSE(s.waiting_right);
  f.with_shared([&](PlayerShared& sh) {
    EXPECT_EQ(sh.seek_gen, gen + 1);
    EXPECT_DOUBLE_EQ(sh.offset_ms, 250);
    EXPECT_EQ(sh.sustain_spans.size(), 1u);
  });
}

TEST(Player, NotesGoToTheCurrentOutputStreamOnly) {
  Fixture f;
  f.player.press(60, true);  // no stream yet: lost
  NoteChannel channel = NoteChannel::make();
  f.player.set_note_sender(std::move(channel.sender));
  f.player.press(61, true);
  f.player.play_note(62, kPreviewSoundMs);
  // A command holds length, key and velocity. Key 61 comes first, which shows that the press made
  // before there was a stream was lost and not queued.
  EXPECT_EQ(channel.receiver.try_receive(), (NoteCommand{600, 61, 90}));
  EXPECT_EQ(channel.receiver.try_receive(), (NoteCommand{300, 62, 90}));
  EXPECT_FALSE(channel.receiver.try_receive());
  f.player.press(63, false);
  EXPECT_FALSE(channel.receiver.try_receive()) << "a key pressed without sound is not played";
  { NoteReceiver gone = std::move(channel.receiver); }
  f.player.play_note(64, 300);  // the stream was dropped: nothing happens
  // Pressed keys are kept whether or not they could sound, so 60 is here. Keys 62 and 64 are not,
  // because play_note only sounds a note.
  EXPECT_EQ(f.last().pressed, (std::vector<uint8_t>{60, 61, 63}));
}

TEST(Player, MicrophoneKeysAreNeverPublishedAndDroppedOnsetsPublishNothing) {
  Fixture f;
  f.load_song();
  f.player.seek(1000);
  f.with_shared([](PlayerShared& s) { s.waiting_left = 0; s.waiting_right = 0; });
  // Key 48 completes the left chord alone, so that hand moves on while the right one still waits.
  // Only key 72 below sets the transport going.
  f.player.mic_press(48);
  EXPECT_FALSE(f.last().waiting_left);
  EXPECT_EQ(f.last().left_index, 1u);
  EXPECT_TRUE(f.last().pressed.empty());
  f.player.mic_press(72);
  EXPECT_TRUE(f.last().playing);

  f.player.set_source(PlaybackSource::Recording);
  // Counted after set_source, which publishes by itself. With the recording playing and no hand
  // waiting, the onset is dropped and must not publish.
  const size_t n = f.count();
  f.player.mic_press(50);
  EXPECT_EQ(f.count(), n);
}

}  // namespace
}  // namespace nv::player
