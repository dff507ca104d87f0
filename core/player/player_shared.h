// The transport state shared by the player controller, the "player" thread and the audio render
// callback, with the rules that run on it while its mutex is held: seeking, note replacement, wait
// matching and microphone onsets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/player/chords.h"
#include "core/player/player_state.h"

namespace nv::player {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr double kMinSpeed = 0.1;
inline constexpr double kMaxSpeed = 2.0;
// A chord further ahead of the playhead than this is not matched against held keys.
inline constexpr double kWaitMatchAheadMs = 2000.0;
// While the song plays with no hand waiting, a microphone onset of a key the piano sounded less than
// this long ago is the microphone hearing the piano itself.
inline constexpr Clock::duration kMicSelfHearing = std::chrono::milliseconds(400);
// Microphone keys this old are forgotten at the next accepted onset.
inline constexpr Clock::duration kMicHeldMaxAge = std::chrono::seconds(2);
inline constexpr std::size_t kMidiKeys = 128;
// Room reserved for held keys: every distinct key fits, so pressing never allocates under the lock.
inline constexpr std::size_t kHeldKeysReserve = 256;
// Room reserved for a song id in a snapshot buffer (ids are 36-character UUIDs).
inline constexpr std::size_t kSongIdReserve = 64;

// The song's decoded audio, handed over by the recording loader.
struct Recording;

// A PlayerState whose lists are reserved in advance, so that taking a snapshot under the player's
// lock copies into memory that is already there.
struct SnapshotBuffer {
  SnapshotBuffer();
  PlayerState state;  // song_id always holds a reserved string while it is filled
  bool has_song = false;
  // The finished snapshot (call after unlocking).
  PlayerState take();
};

struct PlayerShared {
  PlayerShared();

  std::optional<uint64_t> waiting_left;   // index into left_chords the song is held at
  std::optional<uint64_t> waiting_right;
  std::vector<Chord> left_chords;
  std::vector<Chord> right_chords;
  std::vector<SustainSpan> sustain_spans;
  std::vector<uint8_t> pressed;  // keys held on a MIDI keyboard or on screen, each once, in press order
  std::vector<std::pair<uint8_t, Instant>> mic_held;  // keys heard by the microphone, not yet used
  std::optional<std::string> song_id;
  double duration_ms = 0;  // song ms
  double offset_ms = 0;    // the recording's time is song time minus this
  double position_ms = 0;  // within [0, duration_ms]
  double speed = 1.0;      // within [kMinSpeed, kMaxSpeed]
  uint64_t left_index = 0;   // next left chord
  uint64_t right_index = 0;  // next right chord
  bool playing = false;
  PlaybackSource source = PlaybackSource::Piano;
  bool wait_left = true;
  bool wait_right = true;
  std::array<std::optional<Instant>, kMidiKeys> last_sounded{};  // by key: last scheduled on the piano
  std::shared_ptr<const Recording> recording;
  // Counters only grow, unload included.
  uint64_t seek_gen = 0;         // the playhead jumped, the source changed or a song was loaded
  uint64_t voice_reset_gen = 0;  // every sounding voice must stop
  uint64_t version = 0;          // the interface must see a change

  // Moves the playhead to ms clamped into the song (NaN keeps the current position) and points each
  // hand at its first chord not before it; both waiting chords are dropped. Changes no counter.
  void seek_to(double ms);

  PlayerState snapshot() const;
  // The same snapshot into a prepared buffer: no allocation for ids up to kSongIdReserve.
  void snapshot_into(SnapshotBuffer& out) const;

  // Puts the table's chords and the spans in place of the current ones and re-seeks to the current
  // position. The previous chord lists and spans are left in `table` and `spans`, so the caller
  // builds the new ones and frees the old ones outside the lock.
  void replace_notes(ChordTable& table, std::vector<SustainSpan>& spans, double duration_ms, double offset_ms);

  // The keys of the hand's next chord when it is due (at most kWaitMatchAheadMs ahead, or behind the
  // playhead) and all of its keys are held on a keyboard or were heard; otherwise nothing.
  std::optional<std::vector<uint8_t>> due_chord_if_held(Hand hand) const;

  // The same test without building the key list: allocates nothing.
  bool due_chord_held(Hand hand) const;

  // Advances each waited hand whose due chord is held, using up its keys, and starts playing when a
  // hand matched and none waits any more.
  void wait_match();

  // One key heard by the microphone at `now`. Returns false when the onset is dropped as the player
  // hearing itself (nothing changes then); otherwise records it and runs the wait matching.
  bool mic_onset(uint8_t key, Instant now);

  std::vector<Chord>& chords(Hand h) { return h == Hand::Left ? left_chords : right_chords; }
  const std::vector<Chord>& chords(Hand h) const { return h == Hand::Left ? left_chords : right_chords; }
  uint64_t& index(Hand h) { return h == Hand::Left ? left_index : right_index; }
  uint64_t index(Hand h) const { return h == Hand::Left ? left_index : right_index; }
  std::optional<uint64_t>& waiting(Hand h) { return h == Hand::Left ? waiting_left : waiting_right; }
  const std::optional<uint64_t>& waiting(Hand h) const { return h == Hand::Left ? waiting_left : waiting_right; }
  bool& wait(Hand h) { return h == Hand::Left ? wait_left : wait_right; }
  bool wait(Hand h) const { return h == Hand::Left ? wait_left : wait_right; }
};

// The shared state with the mutex that guards it. Every holder keeps the lock for one short step.
struct PlayerSharedCell {
  std::mutex mutex;
  PlayerShared state;
};

}  // namespace nv::player
