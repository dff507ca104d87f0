// The song's own recording as the player plays it: decoded by the "recording" thread, handed to the
// controller, read at the playhead by the render callback and played through the time-stretch engine
// at the song's speed without a change of pitch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/decoded_audio.h"
#include "core/error.h"
#include "stretch/qnv_stretch.h"

namespace nv::player {

class Player;

// The longest recording the player takes, in frames: the stretch engine counts samples in int.
inline constexpr uint64_t kMaxRecordingFrames = 0x7fffffff;

// Never changed after creation; shared between the controller and the render callback.
struct Recording {
  std::vector<int16_t> left;
  std::vector<int16_t> right;  // the same data as left for a mono file
  uint32_t rate = 0;           // Hz of the file
};

// 16-bit lists from decoded audio: a mono file fills both sides, a stereo file gives its two
// channels. Any other channel count, no samples, or more than kMaxRecordingFrames frames is an error.
Result<std::shared_ptr<const Recording>> make_recording(DecodedAudio audio);

// The "recording" thread: decodes the file and hands the recording to the controller when the song
// is still loaded; a failure is one ERROR "recording {path}: {error}" and the player goes on with
// the piano. Started detached.
void start_recording_loader(std::shared_ptr<Player> player, std::filesystem::path path, std::string song_id);

// The stretched recording of one output stream. The engine is made with the stream, off the audio
// thread, and re-primed (reset) for every recording and jump.
struct RecordingStretch {
  explicit RecordingStretch(uint32_t out_rate);
  ~RecordingStretch();
  RecordingStretch(const RecordingStretch&) = delete;
  RecordingStretch& operator=(const RecordingStretch&) = delete;

  qnv_stretch* engine = nullptr;
  std::vector<float> input_left, input_right;  // reserved for the largest block
  const Recording* recording = nullptr;        // the one the engine was primed for
  double read_pos = 0;  // next input frame, in output-rate frames from the recording's start
  double carry = 0;     // fraction of an input frame owed to the next callback
  uint32_t out_rate = 0;
  bool primed = false;
};

// Fills the input lists with `count` frames of the recording from output-rate frame `start`,
// resampled on the fly; silence before the start and after the end. Audio thread.
void read_recording(RecordingStretch& st, const Recording& rec, double start, std::size_t count);

struct RecordingStepInput {
  double old_ms = 0;      // playhead at the callback's start, song ms
  double advance_ms = 0;  // song time the transport moved in this callback
  double speed = 1.0;
  double offset_ms = 0;   // the recording's time is song time minus this
  uint64_t seek_gen = 0;
};

// Runs the recording for one callback into `out_left`/`out_right` (`frames` each). `seen_seek_gen`
// is the render state's copy of the counter. Audio thread: allocates nothing.
void recording_step(RecordingStretch& st, const Recording& rec, const RecordingStepInput& in,
                    uint64_t& seen_seek_gen, float* out_left, float* out_right, std::size_t frames);

}  // namespace nv::player
