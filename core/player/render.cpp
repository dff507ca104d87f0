// The render callback: transport, voices, reverb, limiter and interleaving.
#include "core/player/render.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <xmmintrin.h>

#include "core/player/transport.h"

namespace nv::player {

namespace {

// Denormal reverb tails cost a hundred times a normal number; the callback flushes them to zero and
// puts the thread's previous mode back when it returns.
class FlushDenormals {
 public:
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFtz | kDaz); }
  ~FlushDenormals() { _mm_setcsr(saved_); }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  static constexpr unsigned kFtz = 0x8000;
  static constexpr unsigned kDaz = 0x0040;
  unsigned saved_;
};

void start_pending(RenderState& st, const SoundBank& bank, const PendingNote& n) {
  if (auto choice = find_region(bank.regions, n.key, n.velocity)) {
    start_voice(st.sampler, *choice, bank.rate, n.delay_frames, n.length_ms);
  }
}

// One pass over at most kMaxRenderBlock frames.
void render_block(RenderState& st, float* out, std::size_t frames) {
  for (auto* b : {&st.mix_left, &st.mix_right, &st.stretch_left, &st.stretch_right}) b->assign(frames, 0.0f);
  st.pending.clear();

  std::unique_lock lock(st.shared->mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    TransportInput in{frames, st.sample_rate, Clock::now(), st.late_frames};
    const TransportOutcome outcome = transport_step(st.shared->state, in, st.seen_voice_reset_gen, st.pending);
    // Follow the controller's recording: a reference is taken while the controller still holds one,
    // and the old one goes to the "player" thread to be freed.
    const auto& current = st.shared->state.recording;
    if (current != st.recording && st.retired.push(st.recording)) st.recording = current;
    lock.unlock();
    st.late_frames = 0;
    if (outcome.drop_voices) st.sampler.voices.clear();
    if (outcome.moved && outcome.recording && outcome.recording == st.recording.get()) {
      const RecordingStepInput step{outcome.old_ms, outcome.target_ms - outcome.old_ms, outcome.speed,
                                    outcome.offset_ms, outcome.seek_gen};
      recording_step(st.stretch, *st.recording, step, st.seen_seek_gen, st.stretch_left.data(),
                     st.stretch_right.data(), frames);
    }
  } else {
    st.late_frames = std::min(st.late_frames + frames, kMaxLateFrames);
    st.lock_misses.store(st.lock_misses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  if (const SoundBank* bank = st.sound_bank ? st.sound_bank->get() : nullptr) {
    while (auto note = st.note_rx.try_receive()) {
      start_pending(st, *bank, PendingNote{note->length_ms, 0, note->key, note->velocity});
    }
    for (const PendingNote& n : st.pending) start_pending(st, *bank, n);
    render_voices(st.sampler, st.mix_left.data(), st.mix_right.data(), frames);
  } else {
    // Without a bank the notes could only pile up and all sound at once when it arrives.
    while (st.note_rx.try_receive()) {
    }
  }

  for (std::size_t i = 0; i < frames; ++i) {
    // A NaN in the reverb's loops would silence every later callback.
    if (std::isnan(st.mix_left[i])) st.mix_left[i] = 0.0f;
    if (std::isnan(st.mix_right[i])) st.mix_right[i] = 0.0f;
    const float mono = (st.mix_left[i] + st.mix_right[i]) * 0.5f;
    st.mix_left[i] = reverb_process(st.reverb_left, mono) * kReverbWet + st.mix_left[i] * kReverbDry;
    st.mix_right[i] = reverb_process(st.reverb_right, mono) * kReverbWet + st.mix_right[i] * kReverbDry;
    st.mix_left[i] += st.stretch_left[i];
    st.mix_right[i] += st.stretch_right[i];
  }
  limit(st.limiter, st.mix_left.data(), st.mix_right.data(), frames);

  const std::size_t channels = std::max<std::size_t>(st.channels, 1);
  for (std::size_t i = 0; i < frames; ++i) {
    // A NaN that got this far leaves as silence.
    const float l = std::isnan(st.mix_left[i]) ? 0.0f : st.mix_left[i];
    const float r = std::isnan(st.mix_right[i]) ? 0.0f : st.mix_right[i];
    float* frame = out + i * channels;
    if (channels == 1) {
      frame[0] = (l + r) * 0.5f;
    } else {
      frame[0] = l;
      frame[1] = r;
      std::fill(frame + 2, frame + channels, 0.0f);
    }
  }
}

}  // namespace

bool RetiredRecordings::push(std::shared_ptr<const Recording>& r) {
  if (!r) return true;
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) == kRetiredCapacity) return false;
  slots_[tail % kRetiredCapacity] = std::move(r);
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

void RetiredRecordings::drain() {
  std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  for (; head != tail; ++head) slots_[head % kRetiredCapacity].reset();
  head_.store(head, std::memory_order_release);
}

RenderState::RenderState(std::shared_ptr<PlayerSharedCell> shared_cell, std::shared_ptr<const SoundBankSlot> bank,
                         NoteReceiver rx, uint32_t rate, uint16_t channel_count)
    : note_rx(std::move(rx)),
      sampler(rate),
      reverb_left(reverb_new(rate, 0)),
      reverb_right(reverb_new(rate, kRightSpread)),
      shared(std::move(shared_cell)),
      sound_bank(std::move(bank)),
      limiter(limiter_new(rate)),
      sample_rate(rate),
      channels(channel_count),
      stretch(rate) {
  for (auto* b : {&mix_left, &mix_right, &stretch_left, &stretch_right}) b->reserve(kMaxRenderBlock);
}

void render_callback(RenderState& st, float* out, std::size_t samples) {
  FlushDenormals flush;
  const std::size_t channels = std::max<std::size_t>(st.channels, 1);
  std::size_t frames = samples / channels;
  while (frames > 0) {
    const std::size_t block = std::min(frames, kMaxRenderBlock);
    render_block(st, out, block);
    out += block * channels;
    frames -= block;
  }
}

}  // namespace nv::player
