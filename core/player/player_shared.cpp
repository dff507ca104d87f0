// Seeking, note replacement, wait matching and microphone onsets on the shared transport state.
#include "core/player/player_shared.h"

#include <algorithm>
#include <cmath>

namespace nv::player {

namespace {

// Keeps the playhead, the next-chord indices and the held keys consistent with each other. Seeking
// derives both indices from the position, and replacing notes ends in a seek, so an index does not
// outlive the list it was counted in. Key presses and microphone onsets meet in wait_match, which
// moves a hand on once its due chord is covered by the two key lists together. Nothing here locks:
// callers hold the mutex of PlayerSharedCell, and snapshot_into fills a buffer they prepared
// before locking.
constexpr Hand kHands[] = {Hand::Left, Hand::Right};

// Number of leading chords strictly before ms.
uint64_t chords_before(const std::vector<Chord>& chords, double ms) {
  // Relies on chords sorted by time, as it stops at the first one not before ms. Times 0, 500, 900
  // with ms 500 give 1, so a chord exactly at the playhead is still to come.
  uint64_t i = 0;
  while (i < chords.size() && static_cast<double>(chords[i].time) < ms) ++i;
  return i;
}

bool contains(const std::vector<uint8_t>& keys, uint8_t key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

PlayerShared::PlayerShared() {
  pressed.reserve(kHeldKeysReserve);
  mic_held.reserve(kHeldKeysReserve);
}

void PlayerShared::seek_to(double ms) {
  // A song whose notes all end before 0 ms has a negative end; its playhead stays at 0.
  const double end = std::max(duration_ms, 0.0);
  // Must precede the clamp, which would let NaN through into position_ms.
  if (std::isnan(ms)) ms = position_ms;
  position_ms = std::clamp(ms, 0.0, end);
  left_index = chords_before(left_chords, position_ms);
  right_index = chords_before(right_chords, position_ms);
  waiting_left.reset();
  waiting_right.reset();
}

SnapshotBuffer::SnapshotBuffer() {
  // An empty string is put in just to hold the reserved room; take() removes it again when no song
  // was loaded.
  state.song_id.emplace().reserve(kSongIdReserve);
  state.pressed.reserve(kHeldKeysReserve);
}

PlayerState SnapshotBuffer::take() {
  if (!has_song) state.song_id.reset();
  // Moves the reserved storage out as well, so a buffer serves for one snapshot.
  return std::move(state);
}

void PlayerShared::snapshot_into(SnapshotBuffer& out) const {
  PlayerState& s = out.state;
  out.has_song = song_id.has_value();
  // Dereferences the string placed by the SnapshotBuffer constructor, so the buffer must not have
  // been taken yet.
  if (song_id) s.song_id->assign(*song_id);
  s.position_ms = position_ms;
  s.duration_ms = duration_ms;
  s.playing = playing;
  s.speed = speed;
  s.source = source;
  s.wait_left = wait_left;
  s.wait_right = wait_right;
  s.left_index = left_index;
  s.right_index = right_index;
  s.waiting_left = waiting_left;
  s.waiting_right = waiting_right;
  s.pressed.assign(pressed.begin(), pressed.end());
  s.version = version;
}

PlayerState PlayerShared::snapshot() const {
  PlayerState s;
  s.song_id = song_id;
  s.position_ms = position_ms;
  s.duration_ms = duration_ms;
  s.playing = playing;
  s.speed = speed;
  s.source = source;
  s.wait_left = wait_left;
  s.wait_right = wait_right;
  s.left_index = left_index;
  s.right_index = right_index;
  s.waiting_left = waiting_left;
  s.waiting_right = waiting_right;
  s.pressed = pressed;
  s.version = version;
  return s;
}

void PlayerShared::replace_notes(ChordTable& table, std::vector<SustainSpan>& spans, double new_duration_ms,
                                 double new_offset_ms) {
  left_chords.swap(table.left);
  right_chords.swap(table.right);
  sustain_spans.swap(spans);
  duration_ms = new_duration_ms;
  offset_ms = new_offset_ms;
  // Runs last, because the clamp needs the new duration and the indices must be counted in the new
  // lists.
  seek_to(position_ms);
}

std::optional<std::vector<uint8_t>> PlayerShared::due_chord_if_held(Hand hand) const {
  const uint64_t i = index(hand);
  const std::vector<Chord>& list = chords(hand);
  if (i >= list.size()) return std::nullopt;
  const Chord& chord = list[i];
  if (static_cast<double>(chord.time) - position_ms > kWaitMatchAheadMs) return std::nullopt;
  std::vector<uint8_t> keys;
  keys.reserve(chord.notes.size());
  for (const Note& n : chord.notes) {
    const bool heard = std::any_of(mic_held.begin(), mic_held.end(), [&](const auto& e) { return e.first == n.note; });
    if (!contains(pressed, n.note) && !heard) return std::nullopt;
    keys.push_back(n.note);
  }
  return keys;
}

bool PlayerShared::due_chord_held(Hand hand) const {
  const uint64_t i = index(hand);
  const std::vector<Chord>& list = chords(hand);
  if (i >= list.size()) return false;
  const Chord& chord = list[i];
  // A chord at 5000 is out of reach at position 2900 (2100 ahead) and due from 3000. An overdue
  // chord gives a negative difference and passes.
  if (static_cast<double>(chord.time) - position_ms > kWaitMatchAheadMs) return false;
  // Keyboard and microphone may each supply part of the chord. A chord without notes counts as
  // held.
  return std::all_of(chord.notes.begin(), chord.notes.end(), [&](const Note& n) {
    return contains(pressed, n.note) ||
           std::any_of(mic_held.begin(), mic_held.end(), [&](const auto& e) { return e.first == n.note; });
  });
}

void PlayerShared::wait_match() {
  bool matched = false;
  for (Hand h : kHands) {
    // The left hand goes first and uses up its keys, so if both due chords contain key 60, one
    // press serves the left and the right needs another.
    if (!wait(h) || !due_chord_held(h)) continue;
    const Chord& chord = chords(h)[index(h)];
    index(h) += 1;
    waiting(h).reset();
    for (const Note& n : chord.notes) {
      const uint8_t k = n.note;
      pressed.erase(std::remove(pressed.begin(), pressed.end(), k), pressed.end());
      mic_held.erase(std::remove_if(mic_held.begin(), mic_held.end(), [k](const auto& e) { return e.first == k; }),
                     mic_held.end());
    }
    matched = true;
  }
  // One hand matching is not enough while the other is still stopped at a chord.
  if (matched && !waiting_left && !waiting_right) playing = true;
}

bool PlayerShared::mic_onset(uint8_t key, Instant now) {
  // While paused or waiting, neither test below applies and the onset is accepted.
  if (playing && !waiting_left && !waiting_right) {
    if (source == PlaybackSource::Recording) return false;
    // The range test guards the array of 128 entries. An onset 300 ms after the piano sounded that
    // key is dropped; at exactly 400 ms it counts.
    if (key < kMidiKeys && last_sounded[key] && now - *last_sounded[key] < kMicSelfHearing) return false;
  }
  // Removing the same key first keeps one entry per key, with its age counted from the latest
  // onset.
  mic_held.erase(std::remove_if(mic_held.begin(), mic_held.end(),
                                [&](const auto& e) { return e.first == key || now - e.second >= kMicHeldMaxAge; }),
                 mic_held.end());
  // Added before matching, so this onset can itself complete the chord.
  mic_held.emplace_back(key, now);
  wait_match();
  return true;
}

}  // namespace nv::player
