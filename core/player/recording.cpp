// Recording loading, resampled reading and the stretch step.
#include "core/player/recording.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <tuple>

#include "core/audio/decode.h"
#include "core/log.h"
#include "core/player/player.h"
#include "core/player/render.h"

namespace nv::player {

// Turns decoded audio into 16-bit stereo on a detached thread, then feeds it to the time-stretch
// engine one callback at a time. make_recording builds the data and the loader hands it to the
// player; recording_step reads it through read_recording and keeps its place in RecordingStretch
// between calls. Positions there count frames at the output rate, and read_recording converts them
// to the file's rate. A new recording or a changed jump counter makes the step reset and re-prime
// the engine first.
Result<std::shared_ptr<const Recording>> make_recording(DecodedAudio audio) {
  const std::size_t channels = audio.channels.size();
  if (channels != 1 && channels != 2) return failf("unsupported channel count {}", channels);
  if (audio.sample_rate == 0) return fail("no sample rate");
  // The shorter channel sets the length, so one index is valid on both sides. With one channel,
  // front and back are the same list.
  const std::size_t frames = std::min(audio.channels.front().size(), audio.channels.back().size());
  if (frames > kMaxRecordingFrames) {
    return failf("too long: {} frames, at most {}", frames, kMaxRecordingFrames);
  }
  auto rec = std::make_shared<Recording>();
  rec->rate = audio.sample_rate;
  auto convert = [&](const std::vector<float>& in, std::vector<int16_t>& out) {
    out.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = to_i16(in[i]);
  };
  convert(audio.channels[0], rec->left);
  if (channels == 2) {
    convert(audio.channels[1], rec->right);
  } else {
    rec->right = rec->left;
  }
  return std::shared_ptr<const Recording>(std::move(rec));
}

void start_recording_loader(std::shared_ptr<Player> player, std::filesystem::path path, std::string song_id) {
  std::thread([player = std::move(player), path = std::move(path), id = std::move(song_id)] {
    pthread_setname_np(pthread_self(), "recording");
    auto decoded = decode_file(path);
    // A decoding error is passed on as if the conversion had failed, so both end in the one log
    // line below.
    auto rec = decoded ? make_recording(std::move(*decoded)) : tl::unexpected(decoded.error());
    if (!rec) {
      log::error(kLogTarget, "recording {}: {}", path.string(), error_text(rec.error()));
      return;
    }
    player->attach_recording(id, std::move(*rec));
  }).detach();
}

RecordingStretch::RecordingStretch(uint32_t rate) : out_rate(rate) {
  engine = qnv_stretch_create(2, static_cast<float>(rate));
  // The largest block: a whole render pass and the frames a busy lock held back, at the highest
  // speed, or the engine's pre-roll.
  const int latency = engine ? qnv_stretch_input_latency(engine) : 0;
  const std::size_t most = std::max<std::size_t>(
      static_cast<std::size_t>(std::ceil((kMaxRenderBlock + kMaxLateFrames) * kMaxSpeed)) + 2,
      static_cast<std::size_t>(std::max(latency, 0)));
  input_left.reserve(most);
  input_right.reserve(most);
}

RecordingStretch::~RecordingStretch() { qnv_stretch_destroy(engine); }

void read_recording(RecordingStretch& st, const Recording& rec, double start, std::size_t count) {
  // Cut to the reserved capacity, because growing the lists would allocate on the audio thread.
  count = std::min(count, st.input_left.capacity());
  st.input_left.resize(count);
  st.input_right.resize(count);
  // File frames per output frame: a 44100 Hz file on a 48000 Hz stream gives 0.91875, so output
  // frame 48000 reads file frame 44100.
  const double step = static_cast<double>(rec.rate) / st.out_rate;
  for (std::size_t i = 0; i < count; ++i) {
    std::tie(st.input_left[i], st.input_right[i]) = sample_at(rec, step * (start + static_cast<double>(i)));
  }
}

void recording_step(RecordingStretch& st, const Recording& rec, const RecordingStepInput& in,
                    uint64_t& seen_seek_gen, float* out_left, float* out_right, std::size_t frames) {
  if (!st.engine) return;
  if (in.old_ms + in.advance_ms <= in.offset_ms) return;  // the whole callback lies before the recording
  // A recording is recognised by its address. A new one clears primed, so the engine is re-primed
  // even if the jump counter has not moved.
  const bool fresh = st.recording != &rec;
  if (fresh) {
    st.recording = &rec;
    st.primed = false;
  }
  const double rate = st.out_rate;
  const double skip = std::max(in.old_ms - in.offset_ms, 0.0);
  if (in.seek_gen != seen_seek_gen || !st.primed) {
    qnv_stretch_reset(st.engine);
    const int l_in = qnv_stretch_input_latency(st.engine);
    const int l_out = qnv_stretch_output_latency(st.engine);
    // Reading starts ahead of the playhead by the engine's input latency plus the input its output
    // latency covers at this speed. With latencies 2000 and 1000, speed 0.5 and the playhead 48000
    // frames in, read_pos is 50500 and the pre-roll covers 48500 to 50500.
    st.read_pos = l_in + in.speed * l_out + skip * rate / 1000.0;
    st.carry = 0;
    read_recording(st, rec, st.read_pos - l_in, static_cast<std::size_t>(std::max(l_in, 0)));
    const float* pre[] = {st.input_left.data(), st.input_right.data()};
    qnv_stretch_seek(st.engine, pre, static_cast<int>(st.input_left.size()), in.speed);
    st.primed = true;
    seen_seek_gen = in.seek_gen;
  }
  // Only song time inside the recording counts: from 900 ms, moving 200 ms with an offset of 1000
  // ms, 100 ms are read. The rounding error stays in carry so it cannot build up: 10.4 frames per
  // callback give 10 with 0.4 left, then 11 with -0.2.
  const double nf = st.carry + ((in.old_ms + in.advance_ms - in.offset_ms) - skip) * rate / 1000.0;
  const double n = std::max(std::round(nf), 0.0);
  st.carry = nf - n;
  read_recording(st, rec, st.read_pos, static_cast<std::size_t>(n));
  st.read_pos += n;
  const float* inputs[] = {st.input_left.data(), st.input_right.data()};
  float* outputs[] = {out_left, out_right};
  qnv_stretch_process(st.engine, inputs, static_cast<int>(st.input_left.size()), outputs, static_cast<int>(frames));
}

}  // namespace nv::player
