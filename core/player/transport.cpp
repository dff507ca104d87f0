// The transport step: playhead advance, wait stops and passing chords.
#include "core/player/transport.h"

#include <algorithm>
#include <cmath>

namespace nv::player {

namespace {

// Moves the playhead by the callback's frames and cuts the move short at the earliest chord a
// waited hand still owes. Only then do the other hands' chord indices run up to the resulting
// position, so nothing sounds beyond a stop. Position, indices and flags live in the shared state;
// notes and outcome go back to the caller.
constexpr Hand kHands[] = {Hand::Left, Hand::Right};

}  // namespace

TransportOutcome transport_step(PlayerShared& s, const TransportInput& in, uint64_t& seen_voice_reset_gen,
                                PendingNotes& pending) {
  TransportOutcome out;
  pending.clear();
  if (s.voice_reset_gen != seen_voice_reset_gen) {
    seen_voice_reset_gen = s.voice_reset_gen;
    out.drop_voices = true;
  }
  out.old_ms = out.target_ms = s.position_ms;
  out.speed = s.speed;
  if (!s.playing || s.waiting_left || s.waiting_right || in.sample_rate == 0) return out;

  out.moved = true;
  const double rate = static_cast<double>(in.sample_rate);
  const double advance_ms = static_cast<double>(in.frames + in.late_frames) * 1000.0 / rate;
  const double old = s.position_ms;
  // 480 frames at 48000 Hz are 10 ms, so speed 0.5 moves the playhead 5 ms; the song's length caps
  // the result.
  double target = std::min(old + advance_ms * s.speed, s.duration_ms);

  // Stop at the earliest next chord of the waited hands.
  bool have_stop = false;
  double m = 0;
  for (Hand h : kHands) {
    if (!s.wait(h) || s.index(h) >= s.chords(h).size()) continue;
    const double t = static_cast<double>(s.chords(h)[s.index(h)].time);
    m = have_stop ? std::min(m, t) : t;
    have_stop = true;
  }
  if (have_stop && m <= target) {
    // An owed chord may already lie behind the playhead; the step then stops where it is instead
    // of jumping back.
    target = std::max(m, old);
    for (Hand h : kHands) {
      if (!s.wait(h) || s.index(h) >= s.chords(h).size()) continue;
      const double t = static_cast<double>(s.chords(h)[s.index(h)].time);
      if (std::fabs(t - target) < kWaitStopToleranceMs) s.waiting(h) = s.index(h);
    }
    s.playing = false;
  }

  // Chords of hands that are not waited for pass, sounding on the piano.
  for (Hand h : kHands) {
    if (s.wait(h)) continue;
    const auto& list = s.chords(h);
    uint64_t& i = s.index(h);
    while (i < list.size() && static_cast<double>(list[i].time) <= target) {
      if (s.source == PlaybackSource::Piano) {
        // Song time until the chord; dividing by the speed turns it into device time. A chord at
        // or behind the old position starts at frame 0.
        const double ahead_ms = std::max(static_cast<double>(list[i].time) - old, 0.0);
        // Bounded by the frame count before the conversion, so no speed can overflow it.
        const double delay = std::min(std::trunc(ahead_ms / s.speed * rate / 1000.0), static_cast<double>(in.frames));
        schedule_chord(list[i], s.sustain_spans, s.speed, static_cast<uint64_t>(delay), in.frames, pending);
      }
      ++i;
    }
  }

  s.position_ms = target;
  if (s.duration_ms <= target) s.playing = false;
  // Stopped states return early above, so this counts the step that stops, not every callback
  // after it.
  if (!s.playing || s.waiting_left || s.waiting_right) s.version += 1;
  for (const PendingNote& n : pending) {
    if (n.key < kMidiKeys) s.last_sounded[n.key] = in.now;
  }
  out.target_ms = target;
  if (s.source == PlaybackSource::Recording && s.recording) {
    out.recording = s.recording.get();
    out.offset_ms = s.offset_ms;
    out.seek_gen = s.seek_gen;
  }
  return out;
}

}  // namespace nv::player
