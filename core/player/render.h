// The render callback of one output stream: the transport step under the player's lock, then the
// voices, the reverb, the limiter and the interleaving into the device's channels without it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/player/chords.h"
#include "core/player/effects.h"
#include "core/player/note_channel.h"
#include "core/player/player_shared.h"
#include "core/player/recording.h"
#include "core/player/sampler.h"
#include "core/player/soundfont.h"

namespace nv::player {

// Reverb returned into the mix, and the dry piano kept.
inline constexpr float kReverbWet = 0.35f;
inline constexpr float kReverbDry = 0.9f;
// Frames one pass renders; a device buffer beyond this is rendered in several passes, so the
// buffers made at stream creation always suffice.
inline constexpr std::size_t kMaxRenderBlock = 4096;
// A busy lock holds the transport back by at most this many frames; later ones are forgotten.
inline constexpr uint64_t kMaxLateFrames = 8192;
// Recordings the callback has let go of and the "player" thread has not freed yet.
inline constexpr std::size_t kRetiredCapacity = 8;

// Recordings leaving the audio thread: the callback puts its last reference here and the "player"
// thread frees them. One producer (the callback), one consumer.
class RetiredRecordings {
 public:
  // False when full; the caller keeps the reference and tries again later. Audio thread.
  bool push(std::shared_ptr<const Recording>& r);
  // Frees everything handed over so far. Not on the audio thread.
  void drain();

 private:
  std::array<std::shared_ptr<const Recording>, kRetiredCapacity> slots_;
  std::atomic<std::size_t> head_{0};  // next to free; written by the consumer
  std::atomic<std::size_t> tail_{0};  // next to fill; written by the producer
};

// What one stream's callback owns. Made by the "player" thread; touched afterwards only by the
// stream's callback thread.
struct RenderState {
  RenderState(std::shared_ptr<PlayerSharedCell> shared, std::shared_ptr<const SoundBankSlot> sound_bank,
              NoteReceiver note_rx, uint32_t sample_rate, uint16_t channels);

  NoteReceiver note_rx;
  Sampler sampler;
  Reverb reverb_left;
  Reverb reverb_right;
  PendingNotes pending;
  std::vector<float> mix_left, mix_right, stretch_left, stretch_right;  // capacity kMaxRenderBlock
  std::shared_ptr<PlayerSharedCell> shared;
  std::shared_ptr<const SoundBankSlot> sound_bank;
  uint64_t seen_seek_gen = 0;
  uint64_t seen_voice_reset_gen = 0;
  Limiter limiter;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // Frames the transport still owes because the lock was busy when their callback ran.
  uint64_t late_frames = 0;
  // Callbacks that found the lock busy; read by the output's status from another thread.
  std::atomic<uint64_t> lock_misses{0};
  // The recording the callback reads, its own reference taken under the lock; the stretch engine
  // made with the stream; and the recordings it has let go of.
  std::shared_ptr<const Recording> recording;
  RecordingStretch stretch;
  RetiredRecordings retired;
};

// Fills `samples` interleaved 32-bit floats (frames = samples / channels). Audio thread: takes the
// player's lock only with try_lock, allocates nothing, frees nothing, logs nothing.
//
// When the lock is busy (a controller operation is running), the callback does not wait: it renders
// the voices and previews it already has, the playhead stands still for this buffer, and the next
// callback that gets the lock moves it on by the missed frames as well.
void render_callback(RenderState& state, float* out, std::size_t samples);

}  // namespace nv::player
