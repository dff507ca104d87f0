// nv-stretch IN.wav OUT.wav SPEED: plays a WAV file at SPEED (0.1 to 2 in the player) through the
// time-stretch engine's C interface, in 512-frame buffers the way the player does, and writes the result.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "stretch/qnv_stretch.h"
#include "tools/nv-stretch/stretch_run.h"
#include "tools/nv-stretch/wav_io.h"

namespace {

constexpr int kBufferFrames = 512;  // one audio callback
constexpr double kMinSpeed = 0.01;
constexpr double kMaxSpeed = 16.0;

int usage() {
  std::fprintf(stderr,
               "usage: nv-stretch IN.wav OUT.wav SPEED\n"
               "  SPEED: playback speed, e.g. 0.5 for half speed (%.2f to %.0f)\n",
               kMinSpeed, kMaxSpeed);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  char* end = nullptr;
  const double speed = std::strtod(argv[3], &end);
  if (end == argv[3] || *end != '\0' || !std::isfinite(speed) || speed < kMinSpeed || speed > kMaxSpeed) {
    std::fprintf(stderr, "nv-stretch: bad speed \"%s\"\n", argv[3]);
    return usage();
  }
  auto audio = nv::wav::read_wav(argv[1]);
  if (!audio) {
    std::fprintf(stderr, "nv-stretch: %s\n", nv::error_text(audio.error()).c_str());
    return 1;
  }
  // 16-bit input stays 16-bit; everything else is written as 32-bit float. The result goes to the file
  // buffer by buffer; its size is known, so one too large for a WAV file is refused before any work.
  const bool as_float = audio->is_float || audio->bits > 16;
  const std::size_t frames = audio->channels.empty() ? 0 : audio->channels[0].size();
  const std::size_t out_frames = nv::stretch::stretched_frames(frames, speed);
  if (static_cast<double>(out_frames) * static_cast<double>(audio->channels.size()) * (as_float ? 4.0 : 2.0) >
      static_cast<double>(nv::wav::kMaxWavBytes) - 64) {
    std::fprintf(stderr, "nv-stretch: %s: the result at speed %g would be larger than a WAV file can be (4 GiB)\n",
                 argv[2], speed);
    return 1;
  }
  qnv_stretch* engine = qnv_stretch_create(static_cast<int>(audio->channels.size()), static_cast<float>(audio->rate));
  if (engine == nullptr) {
    std::fprintf(stderr, "nv-stretch: %s: cannot stretch %zu channels at %u Hz\n", argv[1], audio->channels.size(),
                 audio->rate);
    return 1;
  }
  auto writer = nv::wav::WavWriter::create(argv[2], audio->channels.size(), audio->rate, as_float, out_frames);
  nv::Status written = writer ? nv::Status{} : nv::Status(tl::unexpected(writer.error()));
  if (writer) {
    nv::stretch::stretch_signal_into(engine, audio->channels, speed, kBufferFrames,
                                     [&](const std::vector<std::vector<float>>& buffer, std::size_t keep) {
                                       written = (*writer)->append(buffer, keep);
                                       return written.has_value();
                                     });
    if (written) written = (*writer)->finish();
  }
  qnv_stretch_destroy(engine);
  if (!written) {
    std::fprintf(stderr, "nv-stretch: %s\n", nv::error_text(written.error()).c_str());
    return 1;
  }
  return 0;
}
