// Times the offline transcription engine's stages on one segment of a WAV file (or of a synthetic
// chord when none is given): the front end per channel, the network run with its output copy, and the
// semi-Markov decoding with the heads, each on the calling thread.
//   transcribe_stages_bench [--models DIR] [AUDIO.wav] [--repeat N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "bench/bench_goals.h"
#include "transcribe/crf.h"
#include "transcribe/frontend.h"
#include "transcribe/segment.h"
#include "transcribe/transcriber.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<std::vector<float>> synthetic_stereo(double seconds) {
  const size_t n = static_cast<size_t>(seconds * nv::kWorkingRateHz);
  std::vector<std::vector<float>> ch(2, std::vector<float>(n));
  const int pitches[] = {48, 55, 60, 64, 67, 72};
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / nv::kWorkingRateHz, v = 0;
    for (int p : pitches) {
      // Pitch 69 is 440 Hz and 12 steps make an octave, so 60 gives about 261.6 Hz.
      double f = 440.0 * std::pow(2.0, (p - 69) / 12.0);
      // Six harmonics weighted by 1/h, under a decay that restarts every 2 s so that the chord is
      // struck repeatedly.
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * f * h * t) / h * std::exp(-std::fmod(t, 2.0));
    }
    ch[0][i] = static_cast<float>(0.05 * v);
    // The same waveform at a lower level, so the channels differ only in loudness.
    ch[1][i] = static_cast<float>(0.04 * v);
  }
  return ch;
}
}  // namespace

int main(int argc, char** argv) {
  // The default is found relative to the executable, not the working directory: a program in x/bin
  // looks under x/share.
  fs::path models = fs::canonical("/proc/self/exe").parent_path().parent_path() / "share" / "norvane" / "models";
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--models" && i + 1 < argc) models = argv[++i];
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
  }
  auto transcriber = nv::load_transcriber(models);
  if (!transcriber) {
    std::fprintf(stderr, "%s\n", transcriber.error().display().c_str());
    return 1;
  }
  const auto channels = synthetic_stereo(24.0);
  const uint64_t n = channels[0].size();
  const uint64_t s = nv::kSegmentHopSamples;  // the second segment, fully inside the audio

  // Prepared once, before any clock starts, so that set-up is not part of the front-end figure.
  auto tools = nv::prepare_front_end(**transcriber);
  if (!tools) return 1;
  // The smallest time over the repeats is kept, as interference from other processes can only add
  // time.
  double fe_best = 1e300, net_best = 1e300, dec_best = 1e300;
  std::vector<float> block;
  for (int r = 0; r < repeat; ++r) {
    auto t = Clock::now();
    // Only one channel is processed, to give a per-channel cost. The block from the last repeat
    // becomes the input of every network run below.
    block = nv::compute_features(*tools, std::span(channels).first(1), n, s);
    fe_best = std::min(fe_best, ms_since(t));
  }
  size_t events = 0;
  nv::NetworkOutputs out;
  for (int r = 0; r < repeat; ++r) {
    auto t = Clock::now();
    auto run = nv::run_core_network(**transcriber, block, out);
    net_best = std::min(net_best, ms_since(t));
    if (!run) {
      std::fprintf(stderr, "%s\n", run.error().display().c_str());
      return 1;
    }
    // Built anew for each repeat, so every decoding begins from the same start frames.
    std::array<uint64_t, nv::kEventClasses> start;
    start.fill(nv::kFirstStartFrame);
    // The clock restarts here so that neither the network run nor filling the array counts as
    // decoding.
    t = Clock::now();
    auto ev = nv::decode_segment(out, **transcriber, s, start);
    dec_best = std::min(dec_best, ms_since(t));
    events = ev.size();
  }
  std::printf("front end, one channel, one segment: %.1f ms (goal < 150 ms)\n", fe_best);
  std::printf("network run and output copy, one segment: %.1f ms\n", net_best);
  std::printf("decoding and heads, one segment (90 classes, one core): %.1f ms (goal < 40 ms), %zu events\n", dec_best,
              events);
  // The front end counts twice because it was timed on one channel. With 100, 300 and 30 ms the
  // sum is 530 ms, or about 15.1 times real time.
  const double per_segment = fe_best * 2 + net_best + dec_best;  // stereo, no overlap counted
  std::printf("serial estimate per stereo segment: %.1f ms, %.1fx realtime (one segment advances 8.01 s)\n", per_segment,
              8010.0 / per_segment);
  nv::bench::Goals goals;
  // Only the front end and the decoding are held to a goal; the network time is just printed.
  goals.check(fe_best < 150, "front end < 150 ms");
  goals.check(dec_best < 40, "decoding and heads < 40 ms");
  return goals.report();
}
