// The player controller: the one owner of the transport state that commands, keyboards, the
// microphone and the note editor change. Every change is published as a PlayerState through one
// callback, called after the state's mutex is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/notes.h"
#include "core/player/chords.h"
#include "core/player/note_channel.h"
#include "core/player/player_shared.h"
#include "core/player/player_state.h"
#include "core/player/soundfont.h"

namespace nv::player {

inline constexpr const char* kLogTarget = "norvane_core::player";
// How long a key pressed on the on-screen keyboard sounds.
inline constexpr double kPressSoundMs = 600.0;
// How long a note preview sounds.
inline constexpr double kPreviewSoundMs = 300.0;

using StateCallback = std::function<void(PlayerState)>;

class Player {
 public:
  // `on_state` may be called from any thread, concurrently, and never under the player's locks.
  explicit Player(StateCallback on_state);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void seek(double ms);
  void pause();
  // Pauses when playing. Otherwise skips the chords the hands wait at, starts again from 0 when the
  // playhead is at the end, and plays.
  void toggle();
  // A key held down; `sound` plays it on the piano first (the on-screen keyboard).
  void press(uint8_t key, bool sound);
  void release(uint8_t key);
  // Turning a hand's wait off drops its awaited chord without passing it, and plays on when the
  // other hand does not wait.
  void set_wait(Hand hand, bool on);
  // Clamped to [kMinSpeed, kMaxSpeed]; NaN keeps the current speed.
  void set_speed(double speed);
  void restart();
  void set_source(PlaybackSource source);
  // Back to no song, keeping the speed, the source, the wait choices and the counters.
  void unload();
  // Loads a song's chords. Loading the song that is already loaded replaces its notes and keeps the
  // playhead (clamped), the playing state, the held keys and the recording.
  void load(const std::string& song_id, ChordTable table, const std::vector<Pedal>& pedals, int64_t offset_ms,
            bool has_audio);
  // One note onset heard by the microphone.
  void mic_press(uint8_t key);
  // Freshly saved notes of a song: replace the loaded song's chords when it is that song; publishes
  // in every case.
  void notes_saved(const std::string& song_id, ChordTable table, const std::vector<Pedal>& pedals,
                   int64_t offset_ms);
  // The "recording" thread's hand-over: the decoded recording becomes the song's when that song is
  // still loaded (and is dropped otherwise); publishes in both cases.
  void attach_recording(const std::string& song_id, std::shared_ptr<const Recording> recording);
  // The current state; calls no callback.
  PlayerState state();
  // Sounds a key for length_ms on the current output stream; dropped when there is none.
  void play_note(uint8_t key, double length_ms);

  // The output side: the state with its mutex, the stream's note channel and the rebuild flag.
  std::shared_ptr<PlayerSharedCell> shared() const { return shared_; }
  void set_note_sender(NoteSender sender);
  std::atomic<bool>& restart_flag() { return *restart_; }
  // The set-once slot of the loaded sound bank.
  std::shared_ptr<SoundBankSlot> sound_bank() const { return sound_bank_; }
  // Publishes the state as the "player" thread does. Snapshots are taken under the state's mutex but
  // published after it is released, so two threads can finish in the other order: a snapshot older than
  // one already published is dropped, and the callback sees the versions in order.
  void publish(PlayerState state) const;

 private:
  // Applies a change under the lock, bumps the version, snapshots, unlocks and publishes. Anything
  // the change leaves in `garbage` is freed after unlocking.
  template <class F>
  void change(F&& f);

  StateCallback on_state_;
  std::shared_ptr<PlayerSharedCell> shared_;
  std::shared_ptr<std::atomic<bool>> restart_;
  std::shared_ptr<SoundBankSlot> sound_bank_;
  std::mutex note_tx_mutex_;
  NoteSender note_tx_;
  // Recursive: the callback may change the player, which publishes again from inside it.
  mutable std::recursive_mutex publish_mutex_;
  mutable uint64_t published_version_ = 0;
};

}  // namespace nv::player
