// Wait matching of held keys, microphone onsets with the self-hearing guard, and the transport step.
#include <gtest/gtest.h>

#include "core/player/player_shared.h"
#include "core/player/transport.h"
#include "tests/support/note_builder.h"

namespace nv::player {
namespace {

using std::chrono::milliseconds;

// Builds a chord whose notes carry the chord's time, as grouping would leave them. An empty key
// list gives a chord without notes.
Chord chord(int64_t time, std::vector<uint8_t> keys, bool left) {
  Chord c;
  c.time = time;
  for (uint8_t k : keys) c.notes.push_back(testing::note_at(time, k).lasting(400).left(left).velocity(64));
  return c;
}

// A song with left chords and right chords at the given times (one key per chord unless given).
PlayerShared song(std::vector<Chord> left, std::vector<Chord> right, double duration_ms = 10000) {
  // Fills the state directly, without a Player, so the playhead, the indices and the version start
  // at their defaults. The duration is independent of the chords, which lets a test place the end
  // where it needs it.
  PlayerShared s;
  s.left_chords = std::move(left);
  s.right_chords = std::move(right);
  s.duration_ms = duration_ms;
  s.song_id = "song";
  return s;
}

// ---- wait matching ----

TEST(WaitMatch, AChordIsPlayedOnlyWhenAllItsKeysAreHeld) {
  // The right chord lies 4000 ms after the playhead and is not due, so it does not keep the
  // transport from starting once the left chord is played.
  PlayerShared s = song({chord(1000, {60, 64}, true)}, {chord(5000, {72}, false)});
  s.seek_to(1000);
  s.waiting_left = 0;
  s.pressed = {60};
  s.wait_match();
  EXPECT_EQ(s.waiting_left, 0u);
  EXPECT_EQ(s.left_index, 0u);
  EXPECT_FALSE(s.playing);

  // Key 50 belongs to no chord here. Extra keys neither block a match nor get used up by it.
  s.pressed = {60, 64, 50};
  s.wait_match();
  EXPECT_EQ(s.left_index, 1u);
  EXPECT_FALSE(s.waiting_left);
  EXPECT_EQ(s.pressed, std::vector<uint8_t>{50}) << "the chord's keys are used up, others stay";
  EXPECT_TRUE(s.playing);
}

// The limit ahead is inclusive: from 500 a chord at 2500 is exactly 2000 away and matches, while
// from 0 one at 2001 does not. A chord 500 ms behind the playhead can still be played.
TEST(WaitMatch, DueChordsAreAtMost2000MsAheadOrBehindThePlayhead) {
  struct Case {
    double position;
    int64_t chord_time;
    bool matched;
  } cases[] = {{0, 2500, false}, {500, 2500, true}, {3000, 2500, true}, {0, 2000, true}, {0, 2001, false}};
  for (const auto& c : cases) {
    PlayerShared s = song({chord(c.chord_time, {60}, true)}, {});
    // Set directly and not through seek_to, which would count the chord at 2500 as passed when the
    // playhead goes to 3000.
    s.position_ms = c.position;
    s.pressed = {60};
    s.wait_match();
    EXPECT_EQ(s.left_index, c.matched ? 1u : 0u) << c.position << " " << c.chord_time;
    // A match starts the transport even though no hand was marked as waiting.
    EXPECT_EQ(s.playing, c.matched);
    EXPECT_EQ(s.pressed.empty(), c.matched);
  }
}

TEST(WaitMatch, BothHandsWaitingNeedBothChordsBeforePlaying) {
  PlayerShared s = song({chord(1000, {48}, true)}, {chord(1000, {72, 76}, false)});
  s.seek_to(1000);
  s.waiting_left = 0;
  s.waiting_right = 0;
  s.pressed = {48};
  s.wait_match();
  EXPECT_FALSE(s.waiting_left);
  EXPECT_EQ(s.waiting_right, 0u);
  EXPECT_FALSE(s.playing);
  // The order in which the keys were pressed does not matter: the chord lists 72 before 76.
  s.pressed = {76, 72};
  s.wait_match();
  EXPECT_FALSE(s.waiting_right);
  EXPECT_EQ(s.right_index, 1u);
  EXPECT_TRUE(s.playing);
}

TEST(WaitMatch, AHandWithWaitOffIsNeverMatchedAndAChordWithoutNotesIsHeldByNothing) {
  PlayerShared s = song({chord(1000, {48}, true)}, {chord(1000, {}, false)});
  s.wait_left = false;
  s.pressed = {48};
  // The right hand's empty chord matches and starts the transport. Key 48 would complete the left
  // chord, but with that hand's wait off it stays pressed and the index does not move.
  s.wait_match();
  EXPECT_EQ(s.left_index, 0u);
  EXPECT_EQ(s.right_index, 1u) << "an empty chord counts as held";
  EXPECT_EQ(s.pressed, std::vector<uint8_t>{48});
  EXPECT_TRUE(s.playing);
}

TEST(WaitMatch, MicrophoneKeysOfAnyAgeCountAndAreUsedUp) {
  PlayerShared s = song({chord(1000, {60, 64}, true)}, {});
  const Instant t0 = Clock::now();
  // The chord is made up of a microphone key and a pressed key. The 30 s old entry still counts
  // because matching does not look at age; old entries are removed only when a new onset arrives.
  // Key 61 is not in the chord and stays.
  s.mic_held = {{60, t0 - std::chrono::seconds(30)}, {61, t0}};
  s.pressed = {64};
  s.wait_match();
  EXPECT_EQ(s.left_index, 1u);
  ASSERT_EQ(s.mic_held.size(), 1u);
  EXPECT_EQ(s.mic_held[0].first, 61);
  EXPECT_TRUE(s.pressed.empty());
}

// ---- microphone ----

TEST(MicOnset, ThePlayersOwnPianoIsNotHeardAsTheLearner) {
  const Instant now = Clock::now();
  struct Case {
    const char* name;
    bool playing;
    bool left_waiting;
    PlaybackSource source;
    std::optional<milliseconds> sounded_ago;
    bool accepted;
  } cases[] = {
      {"piano sounded it 300 ms ago", true, false, PlaybackSource::Piano, milliseconds(300), false},
      {"piano sounded it 399 ms ago", true, false, PlaybackSource::Piano, milliseconds(399), false},
      {"piano sounded it 400 ms ago", true, false, PlaybackSource::Piano, milliseconds(400), true},
      {"piano sounded it 500 ms ago", true, false, PlaybackSource::Piano, milliseconds(500), true},
      {"piano never sounded it", true, false, PlaybackSource::Piano, std::nullopt, true},
      {"recording plays", true, false, PlaybackSource::Recording, std::nullopt, false},
      {"recording with a hand waiting", true, true, PlaybackSource::Recording, std::nullopt, true},
      {"piano just sounded it but a hand waits", true, true, PlaybackSource::Piano, milliseconds(10), true},
      {"paused", false, false, PlaybackSource::Recording, milliseconds(10), true},
  };
  for (const auto& c : cases) {
    // The chord is 9000 ms away and so never due here. An accepted key is not used up by a match,
    // and the size of mic_held shows whether it was taken.
    PlayerShared s = song({chord(9000, {60}, true)}, {});
    s.playing = c.playing;
    if (c.left_waiting) s.waiting_left = 0;
    s.source = c.source;
    if (c.sounded_ago) s.last_sounded[60] = now - *c.sounded_ago;
    EXPECT_EQ(s.mic_onset(60, now), c.accepted) << c.name;
    EXPECT_EQ(s.mic_held.size(), c.accepted ? 1u : 0u) << c.name;
    EXPECT_TRUE(s.pressed.empty()) << c.name;
  }
}

TEST(MicOnset, OldAndRepeatedKeysAreForgottenAtTheNextOnset) {
  PlayerShared s = song({chord(9000, {60}, true)}, {});
  const Instant t0 = Clock::now();
  s.mic_onset(60, t0);
  // By now the entry for 60 is 2500 ms old, so this onset removes it before 62 is kept.
  s.mic_onset(62, t0 + milliseconds(2500));
  ASSERT_EQ(s.mic_held.size(), 1u);
  EXPECT_EQ(s.mic_held[0].first, 62);

  // The entry for 62 is only 500 ms old and stays, so the next onset of 62 has an entry to
  // replace. The replacement goes to the end of the list, behind 64.
  s.mic_onset(64, t0 + milliseconds(3000));
  s.mic_onset(62, t0 + milliseconds(3100));  // replaces its older entry
  ASSERT_EQ(s.mic_held.size(), 2u);
  EXPECT_EQ(s.mic_held[0].first, 64);
  EXPECT_EQ(s.mic_held[1], std::make_pair(uint8_t{62}, t0 + milliseconds(3100)));
  // An entry exactly 2 s old goes.
  s.mic_onset(70, t0 + milliseconds(5000));
  ASSERT_EQ(s.mic_held.size(), 2u);
  EXPECT_EQ(s.mic_held[0].first, 62);
}

TEST(MicOnset, AHeardChordIsMatched) {
  PlayerShared s = song({chord(1000, {60, 64}, true)}, {});
  s.seek_to(1000);
  s.waiting_left = 0;
  const Instant t0 = Clock::now();
  // One of two keys is not enough, but it is remembered. The onset of 64 runs the match itself,
  // finds both keys and uses them up, with no separate call to wait_match.
  s.mic_onset(60, t0);
  EXPECT_EQ(s.waiting_left, 0u);
  s.mic_onset(64, t0 + milliseconds(40));
  EXPECT_FALSE(s.waiting_left);
  EXPECT_EQ(s.left_index, 1u);
  EXPECT_TRUE(s.mic_held.empty());
  EXPECT_TRUE(s.playing);
}

// ---- transport ----

struct Step {
  PendingNotes pending;
  // The last voice reset the step has seen. transport_step updates it by reference, so it must
  // survive between runs for a reset to be reported only once.
  uint64_t seen_reset = 0;
  // The default buffer of 512 frames at 48000 Hz lasts about 10.67 ms, which is how far the
  // playhead moves at speed 1.
  TransportOutcome run(PlayerShared& s, uint64_t frames = 512, uint32_t rate = 48000, Instant now = Clock::now()) {
    return transport_step(s, TransportInput{frames, rate, now}, seen_reset, pending);
  }
};

// The advance is frames * 1000 / rate * speed: 441 frames at 44100 Hz are 10 ms, and double speed
// makes that 20. An empty buffer moves nothing but leaves the transport playing.
TEST(Transport, AdvancesByTheBufferTimesTheSpeed) {
  struct Case {
    uint64_t frames;
    uint32_t rate;
    double speed;
    double advance;
  } cases[] = {{512, 48000, 0.5, 5.333333333333333},
               {512, 48000, 1.0, 10.666666666666666},
               {441, 44100, 2.0, 20.0},
               {0, 48000, 1.0, 0.0}};
  for (const auto& c : cases) {
    PlayerShared s = song({}, {});
    s.position_ms = 100;
    s.speed = c.speed;
    s.playing = true;
    Step step;
    auto out = step.run(s, c.frames, c.rate);
    EXPECT_NEAR(s.position_ms, 100 + c.advance, 1e-9);
    EXPECT_DOUBLE_EQ(out.target_ms, s.position_ms);
    EXPECT_TRUE(s.playing);
  }
}

// The step would run from 995 to about 1005.67 but is cut short at the awaited chord, at exactly
// 1000. The seek already passed the chord at 500, so the waiting index is 1. Stopping raises the
// version once.
TEST(Transport, StopsAtTheWaitedChordAndPublishes) {
  PlayerShared s = song({chord(500, {40}, true), chord(1000, {48}, true)}, {chord(3000, {72}, false)});
  s.seek_to(995);
  s.playing = true;
  const uint64_t v = s.version;
  Step step;
  step.run(s);  // 10.67 ms
  EXPECT_DOUBLE_EQ(s.position_ms, 1000);
  EXPECT_EQ(s.waiting_left, 1u);
  EXPECT_FALSE(s.waiting_right);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.version, v + 1);
  // Stopped: further steps change nothing.
  step.run(s);
  EXPECT_DOUBLE_EQ(s.position_ms, 1000);
  EXPECT_EQ(s.version, v + 1);
}

// The tolerance is exclusive: a right chord at 1009 waits along with the left one at 1000, while
// one at 1010 gets a stop of its own.
TEST(Transport, HandsWithin10MsOfTheStopWaitTogether) {
  struct Case {
    int64_t right_time;
    bool right_waits;
  } cases[] = {{1005, true}, {1009, true}, {1010, false}, {1015, false}};
  for (const auto& c : cases) {
    PlayerShared s = song({chord(1000, {48}, true)}, {chord(c.right_time, {72}, false)});
    s.seek_to(990);
    s.playing = true;
    Step step;
    step.run(s, 2048);  // 42 ms: both chords inside the step
    EXPECT_DOUBLE_EQ(s.position_ms, 1000) << c.right_time;
    EXPECT_EQ(s.waiting_left, 0u);
    EXPECT_EQ(s.waiting_right.has_value(), c.right_waits) << c.right_time;
    if (c.right_waits) continue;
    // Play the left chord: the transport goes on and stops again for the right hand.
    s.pressed = {48};
    // The right chord is already due for matching, but key 72 is not held and that hand is not
    // waiting yet, so only the left chord is passed and the transport starts.
    s.wait_match();
    EXPECT_TRUE(s.playing);
    step.run(s, 2048);
    EXPECT_DOUBLE_EQ(s.position_ms, static_cast<double>(c.right_time));
    EXPECT_EQ(s.waiting_right, 0u);
    EXPECT_FALSE(s.playing);
  }
}

TEST(Transport, AWaitedChordAtOrBehindThePlayheadStopsWithoutMoving) {
  PlayerShared s = song({chord(1000, {48}, true)}, {});
  s.seek_to(1000);  // the chord at the playhead stays the next one
  EXPECT_EQ(s.left_index, 0u);
  s.playing = true;
  Step step;
  auto out = step.run(s);
  EXPECT_DOUBLE_EQ(s.position_ms, 1000);
  EXPECT_DOUBLE_EQ(out.old_ms, 1000);
  EXPECT_EQ(s.waiting_left, 0u);
  EXPECT_FALSE(s.playing);
}

TEST(Transport, ChordsOfUnwaitedHandsPassAndSoundOnThePiano) {
  PlayerShared s = song({chord(1003, {48, 52}, true), chord(1020, {55}, true)}, {chord(2000, {72}, false)});
  s.wait_left = false;
  s.seek_to(1000);
  s.playing = true;
  Step step;
  const Instant now = Clock::now();
  step.run(s, 512, 48000, now);
  EXPECT_EQ(s.left_index, 1u);
  ASSERT_EQ(step.pending.size(), 2u);
  // The chord is 3 ms ahead, and 3 ms at 48 frames per ms is frame 144. The step ends near
  // 1010.67, so the chord at 1020 is not reached and key 55 stays unsounded.
  EXPECT_EQ(step.pending[0].delay_frames, 144u);
  EXPECT_EQ(step.pending[1].key, 52);
  EXPECT_DOUBLE_EQ(step.pending[0].length_ms, 400);
  // The step records its own time for the keys it sounds; mic_onset compares against this to
  // ignore the player's piano.
  EXPECT_EQ(s.last_sounded[48], now);
  EXPECT_EQ(s.last_sounded[52], now);
  EXPECT_FALSE(s.last_sounded[55]);
  EXPECT_TRUE(s.playing);

  // Half speed: the same chord 3 ms ahead starts twice as far into the buffer and sounds twice as long.
  PlayerShared h = song({chord(1003, {48}, true)}, {});
  h.wait_left = false;
  h.speed = 0.5;
  h.seek_to(1000);
  h.playing = true;
  Step half;
  half.run(h);
  ASSERT_EQ(half.pending.size(), 1u);
  // At half speed 3 ms of song take 6 ms of real time, which is 288 frames. The length of 400 is
  // stretched to 800 in the same way.
  EXPECT_EQ(half.pending[0].delay_frames, 288u);
  EXPECT_DOUBLE_EQ(half.pending[0].length_ms, 800);
}

TEST(Transport, WithTheRecordingSourceChordsPassSilently) {
  PlayerShared s = song({chord(1003, {48}, true)}, {chord(1005, {72}, false)});
  s.wait_left = s.wait_right = false;
  s.source = PlaybackSource::Recording;
  s.seek_to(1000);
  s.playing = true;
  s.seek_gen = 7;
  Step step;
  auto out = step.run(s);
  EXPECT_EQ(s.left_index, 1u);
  EXPECT_EQ(s.right_index, 1u);
  EXPECT_TRUE(step.pending.empty());
  // The piano did not sound these chords, so no time is recorded for them even though the indices
  // moved on.
  EXPECT_FALSE(s.last_sounded[48]);
  EXPECT_FALSE(out.recording) << "no recording loaded";
}

// The step would reach about 1010.67 but is clamped to the song's end at 1005. Stopping there
// raises the version, whereas a step that simply keeps running does not.
TEST(Transport, ReachingTheEndStopsAndPublishes) {
  PlayerShared s = song({}, {}, 1005);
  s.seek_to(1000);
  s.playing = true;
  const uint64_t v = s.version;
  Step step;
  step.run(s);
  EXPECT_DOUBLE_EQ(s.position_ms, 1005);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.version, v + 1);
  // A running transport is not published by the step.
  PlayerShared r = song({}, {}, 5000);
  r.playing = true;
  step.run(r);
  EXPECT_EQ(r.version, 0u);
  // No song: the playhead is already at the end, so a toggle-started transport stops at once.
  PlayerShared none;
  none.playing = true;
  step.run(none);
  EXPECT_FALSE(none.playing);
  EXPECT_DOUBLE_EQ(none.position_ms, 0);
}

TEST(Transport, OnlyRunsWhilePlayingWithNoHandWaitingButAlwaysReportsAVoiceReset) {
  PlayerShared s = song({chord(1000, {48}, true)}, {});
  Step step;
  // Differs from the step's seen value of 0, so the reset is reported even though the transport is
  // paused. The first run stores the 3, and the second therefore reports nothing.
  s.voice_reset_gen = 3;
  auto out = step.run(s);
  EXPECT_TRUE(out.drop_voices);
  EXPECT_FALSE(out.moved);
  EXPECT_FALSE(step.run(s).drop_voices);
  s.playing = true;
  // The waiting mark alone holds the transport; the song has no right chords at all.
  s.waiting_right = 0;
  EXPECT_FALSE(step.run(s).moved);
  EXPECT_DOUBLE_EQ(s.position_ms, 0);
  s.waiting_right.reset();
  // The buffer's length is frames divided by the rate, so a rate of 0 must be handled before the
  // division.
  EXPECT_FALSE(step.run(s, 512, 0).moved) << "no sample rate, no movement";
  EXPECT_TRUE(step.run(s).moved);
}

}  // namespace
}  // namespace nv::player
