// Controller operations: each one changes the shared state under its mutex and publishes outside it.
#include "core/player/player.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nv::player {

namespace {

// What a change leaves to be freed once the mutex is released.
struct Garbage {
  // Filled by swap or move from PlayerShared, so that no long list is destroyed while others wait
  // for the mutex.
  ChordTable chords;
  std::vector<SustainSpan> spans;
  std::shared_ptr<const Recording> recording;
  std::optional<std::string> song_id;
};

}  // namespace

Player::Player(StateCallback on_state)
    : on_state_(std::move(on_state)),
      shared_(std::make_shared<PlayerSharedCell>()),
      restart_(std::make_shared<std::atomic<bool>>(true)),
      sound_bank_(std::make_shared<SoundBankSlot>()) {
  // Until an output stream exists, notes have nowhere to go.
  NoteChannel dead = NoteChannel::make();
  // The receiver is destroyed with dead when the constructor ends, which marks the ring as
  // abandoned, so send returns false until set_note_sender brings a live one.
  note_tx_ = std::move(dead.sender);
}

void Player::publish(PlayerState state) const {
  // Held through the callback, so callbacks from different threads run one after another.
  std::lock_guard lock(publish_mutex_);
  if (state.version < published_version_) return;
  // Set before the callback runs: a change made inside it publishes a higher version, which a
  // later assignment here would set back.
  published_version_ = state.version;
  if (on_state_) on_state_(std::move(state));
}

template <class F>
void Player::change(F&& f) {
  // Both are declared outside the locked block. snap reserves its memory before the lock is taken,
  // and garbage is destroyed when the function returns, after the publish.
  Garbage garbage;
  SnapshotBuffer snap;
  {
    std::lock_guard lock(shared_->mutex);
    PlayerShared& s = shared_->state;
    f(s, garbage);
    // Raised before the snapshot, so the published state carries the number of its own change.
    s.version += 1;
    s.snapshot_into(snap);
  }
  publish(snap.take());
}

void Player::seek(double ms) {
  change([&](PlayerShared& s, Garbage&) {
    s.seek_to(ms);
    s.seek_gen += 1;
  });
}

void Player::pause() {
  change([](PlayerShared& s, Garbage&) { s.playing = false; });
}

void Player::toggle() {
  change([](PlayerShared& s, Garbage&) {
    if (s.playing) {
      s.playing = false;
      return;
    }
    for (Hand h : {Hand::Left, Hand::Right}) {
      if (auto w = s.waiting(h)) {
        // Waiting at chord 5 continues from chord 6; the cap keeps the index at the list's size
        // when the last chord is skipped.
        s.index(h) = std::min<uint64_t>(*w + 1, s.chords(h).size());
        s.waiting(h).reset();
      }
    }
    // Comes after the skipping because seek_to recomputes both indices, so a restart from 0
    // overrides the skipped positions.
    if (s.position_ms >= s.duration_ms) s.seek_to(0);
    s.playing = true;
  });
}

void Player::press(uint8_t key, bool sound) {
  // Sent before change() takes the state's mutex, so the note lock and the state lock are not
  // nested.
  if (sound) play_note(key, kPressSoundMs);
  change([key](PlayerShared& s, Garbage&) {
    if (std::find(s.pressed.begin(), s.pressed.end(), key) == s.pressed.end()) s.pressed.push_back(key);
    // May use up the key at once: when it completes a due chord, the snapshot no longer lists it
    // as pressed.
    s.wait_match();
  });
}

void Player::release(uint8_t key) {
  change([key](PlayerShared& s, Garbage&) {
    s.pressed.erase(std::remove(s.pressed.begin(), s.pressed.end(), key), s.pressed.end());
  });
}

void Player::set_wait(Hand hand, bool on) {
  change([hand, on](PlayerShared& s, Garbage&) {
    s.wait(hand) = on;
    if (on) return;
    const bool was_waiting = s.waiting(hand).has_value();
    s.waiting(hand).reset();
    const Hand other = hand == Hand::Left ? Hand::Right : Hand::Left;
    // Resumes only if this hand was really holding the song, so switching the option off during an
    // ordinary pause does not start playback.
    if (was_waiting && !s.waiting(other)) s.playing = true;
  });
}

void Player::set_speed(double speed) {
  change([speed](PlayerShared& s, Garbage&) {
    // std::clamp would pass NaN through, hence the test first.
    if (!std::isnan(speed)) s.speed = std::clamp(speed, kMinSpeed, kMaxSpeed);
  });
}

void Player::restart() {
  change([](PlayerShared& s, Garbage&) {
    s.playing = false;
    s.seek_to(0);
    s.seek_gen += 1;
    s.voice_reset_gen += 1;
  });
}

void Player::set_source(PlaybackSource source) {
  change([source](PlayerShared& s, Garbage&) {
    s.source = source;
    s.seek_gen += 1;
  });
}

void Player::unload() {
  change([](PlayerShared& s, Garbage& g) {
    s.waiting_left.reset();
    s.waiting_right.reset();
    // Each swap with an empty member of g clears the state and carries the old contents out of the
    // lock in one step.
    g.chords.left.swap(s.left_chords);
    g.chords.right.swap(s.right_chords);
    g.spans.swap(s.sustain_spans);
    s.pressed.clear();
    s.mic_held.clear();
    g.song_id.swap(s.song_id);
    s.duration_ms = 0;
    s.offset_ms = 0;
    s.position_ms = 0;
    s.left_index = 0;
    s.right_index = 0;
    s.playing = false;
    g.recording.swap(s.recording);
    s.voice_reset_gen += 1;
  });
}

void Player::load(const std::string& song_id, ChordTable table, const std::vector<Pedal>& pedals, int64_t offset_ms,
                  bool has_audio) {
  std::vector<SustainSpan> spans = sustain_spans(pedals);
  // Copied before locking, so that the new id can be swapped in without allocating under the
  // mutex.
  std::optional<std::string> id = song_id;
  change([&](PlayerShared& s, Garbage& g) {
    const double end = static_cast<double>(table.end_ms);
    const double offset = static_cast<double>(offset_ms);
    if (s.song_id == song_id) {
      s.replace_notes(table, spans, end, offset);
      // replace_notes has left the previous chords in table and the previous spans in spans, so
      // these moves discard the old data, not the new.
      g.chords = std::move(table);
      g.spans = std::move(spans);
    } else {
      s.song_id.swap(id);
      g.song_id = std::move(id);
      s.left_chords.swap(table.left);
      s.right_chords.swap(table.right);
      g.chords = std::move(table);
      s.sustain_spans.swap(spans);
      g.spans = std::move(spans);
      s.duration_ms = end;
      s.offset_ms = offset;
      s.playing = false;
      s.pressed.clear();
      s.mic_held.clear();
      // Needs the new chords and duration in place, since it clamps to the one and counts the
      // indices in the other.
      s.seek_to(0);
      g.recording.swap(s.recording);
    }
    // With audio the earlier choice of source stays; without it there is nothing but the piano to
    // play.
    if (!has_audio) s.source = PlaybackSource::Piano;
    s.seek_gen += 1;
  });
}

void Player::mic_press(uint8_t key) {
  const Instant now = Clock::now();
  SnapshotBuffer snap;
  {
    std::lock_guard lock(shared_->mutex);
    PlayerShared& s = shared_->state;
    // A dropped onset leaves before the version is raised and publishes nothing. change() has no
    // such way out, so its steps are spelled out here.
    if (!s.mic_onset(key, now)) return;
    s.version += 1;
    s.snapshot_into(snap);
  }
  publish(snap.take());
}

void Player::notes_saved(const std::string& song_id, ChordTable table, const std::vector<Pedal>& pedals,
                         int64_t offset_ms) {
  std::vector<SustainSpan> spans = sustain_spans(pedals);
  change([&](PlayerShared& s, Garbage& g) {
    if (s.song_id == song_id) {
      s.replace_notes(table, spans, static_cast<double>(table.end_ms), static_cast<double>(offset_ms));
      s.seek_gen += 1;
    }
    // For the loaded song these now hold the replaced notes; for another song they are the unused
    // new ones. Either way they are freed after unlocking.
    g.chords = std::move(table);
    g.spans = std::move(spans);
  });
}

void Player::attach_recording(const std::string& song_id, std::shared_ptr<const Recording> recording) {
  change([&](PlayerShared& s, Garbage& g) {
    if (s.song_id == song_id) {
      // The old pointer is moved out first: overwriting it directly could free a whole recording
      // under the lock.
      g.recording = std::move(s.recording);
      s.recording = std::move(recording);
      s.seek_gen += 1;
    } else {
      g.recording = std::move(recording);
    }
  });
}

PlayerState Player::state() {
  SnapshotBuffer snap;
  {
    std::lock_guard lock(shared_->mutex);
    // The version is not raised, so this state can carry the same number as one already published.
    shared_->state.snapshot_into(snap);
  }
  return snap.take();
}

void Player::play_note(uint8_t key, double length_ms) {
  std::lock_guard lock(note_tx_mutex_);
  note_tx_.send(NoteCommand{length_ms, key, kNoteCommandVelocity});
}

void Player::set_note_sender(NoteSender sender) {
  std::lock_guard lock(note_tx_mutex_);
  // The previous sender ends up in the parameter, which outlives the lock guard, so its share of
  // the ring is let go after unlocking.
  std::swap(note_tx_, sender);
}

}  // namespace nv::player
