// One step of the transport for one audio callback: moves the playhead, stops at the chords a waited
// hand must play and schedules the chords that pass for the piano. The render callback calls it
// with the shared state's mutex held and does the rest of its work after unlocking.
#pragma once

#include <cstdint>
#include <memory>

#include "core/player/chords.h"
#include "core/player/player_shared.h"

namespace nv::player {

// A waited hand whose next chord lies within this of the stop waits there as well.
inline constexpr double kWaitStopToleranceMs = 10.0;

struct TransportInput {
  uint64_t frames = 0;       // frames of this callback
  uint32_t sample_rate = 0;  // of the output stream, Hz
  Instant now{};             // one instant for every note this step sounds
  // Frames of earlier callbacks whose step was skipped because the lock was busy: the playhead makes
  // up for them in this step, so the song keeps time with the device.
  uint64_t late_frames = 0;
};

// What the render callback does after unlocking.
struct TransportOutcome {
  bool drop_voices = false;  // a restart or unload happened since the last step
  bool moved = false;        // the transport ran in this step
  double old_ms = 0;         // playhead before the step, song ms
  double target_ms = 0;      // playhead after the step
  double speed = 1.0;
  // Set when the recording source plays a loaded recording: what the recording step needs. The
  // controller keeps it alive; the render state holds its own reference (taken under the lock).
  const Recording* recording = nullptr;
  double offset_ms = 0;
  uint64_t seek_gen = 0;
};

// Runs with the state's mutex held and allocates nothing. `seen_voice_reset_gen` is the render
// state's copy of the counter; `pending` is emptied first and receives the notes to start.
// Audio thread.
TransportOutcome transport_step(PlayerShared& s, const TransportInput& in, uint64_t& seen_voice_reset_gen,
                                PendingNotes& pending);

}  // namespace nv::player
