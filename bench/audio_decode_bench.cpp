// Decoding and sample-rate conversion speed for a three-minute stereo 48 kHz recording, as x realtime on
// one core, per format; and the microphone path's block conversion, which must not allocate.
#include <atomic>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/audio/decode.h"
#include "core/audio/resampler.h"
#include "tests/support/alloc_counter.h"

namespace {

namespace fs = std::filesystem;
// Time this thread spent on a core: the figures hold on a busy machine too.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
};

constexpr double kSeconds = 180;
constexpr uint32_t kRate = 48000;
constexpr int kRuns = 3;  // the best of these is reported

double seconds_since(double t) { return Clock::now() - t; }

}  // namespace

int main() {
  char pattern[] = "/tmp/nv-audio-bench-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);

  // Something like music: a few tones with vibrato and a little noise, in stereo.
  fs::path master = dir / "master.wav";
  std::string make = fmt::format(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"aevalsrc=0.2*sin(2*PI*(220+3*sin(5*t))*t)"
      "+0.15*sin(2*PI*330*t)*sin(PI*t)+0.1*sin(2*PI*1760*t)+0.02*(random(0)-0.5)|"
      "0.2*sin(2*PI*440*t)+0.1*sin(2*PI*(660+4*sin(3*t))*t)+0.02*(random(1)-0.5):s={}:d={}\" "
      "-c:a pcm_s16le '{}'",
      kRate, kSeconds, master.string());
  if (std::system(make.c_str()) != 0) return 1;
  struct Format {
    const char* name;
    const char* options;
  } formats[] = {
      {"wav", "-c:a pcm_s16le"},    {"flac", "-c:a flac"},          {"mp3", "-c:a libmp3lame -b:a 192k"},
      {"m4a", "-c:a aac -b:a 192k"}, {"ogg", "-c:a libvorbis -q:a 5"}, {"opus", "-c:a libopus -b:a 128k"},
  };
  std::string encode = fmt::format("ffmpeg -nostdin -loglevel error -y -i '{}'", master.string());
  for (const auto& f : formats) encode += fmt::format(" {} '{}'", f.options, (dir / (std::string("a.") + f.name)).string());
  if (std::system(encode.c_str()) != 0) return 1;

  // Two passes: with fresh memory from the system for every run, as an import has it, and with the
  // allocator keeping freed memory, which shows the decoding and conversion work alone (on a busy
  // virtual machine, faulting pages in can cost more than the work).
  bool all_fast = true;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      mallopt(M_MMAP_THRESHOLD, 1 << 30);
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    std::printf("%sdecode and resample to 44100 Hz, %.0f s stereo %u Hz, best of %d, one thread, x realtime of "
                "its CPU time, %s\n",
                pass ? "\n" : "", kSeconds, kRate, kRuns,
                pass ? "memory kept by the allocator" : "fresh memory for each run");
    std::printf("%-6s %14s %16s %16s\n", "format", "decode x rt", "resample x rt", "together x rt");
    for (const auto& f : formats) {
      fs::path file = dir / (std::string("a.") + f.name);
      double best_decode = 1e9, best_resample = 1e9;
      for (int run = 0; run < kRuns; ++run) {
        auto t0 = Clock::now();
        auto audio = nv::decode_file(file);
        double decode_s = seconds_since(t0);
        if (!audio) {
          std::printf("%s: %s\n", f.name, nv::error_text(audio.error()).c_str());
          return 1;
        }
        double audio_s = double(audio->channels[0].size()) / audio->sample_rate;
        auto t1 = Clock::now();
        auto out = nv::resample_channels(audio->channels, audio->sample_rate, 44100);
        double resample_s = seconds_since(t1);
        if (!out) return 1;
        best_decode = std::min(best_decode, decode_s / audio_s);
        best_resample = std::min(best_resample, resample_s / audio_s);
      }
      double together = 1 / (best_decode + best_resample);
      if (pass == 0) all_fast = all_fast && together >= 100;
      std::printf("%-6s %13.0fx %15.0fx %15.0fx\n", f.name, 1 / best_decode, 1 / best_resample, together);
    }
  }

  // The microphone path: 1024-frame mono blocks to 16 kHz in two sub-chunks, as the input callback runs it.
  std::printf("\nmicrophone blocks (1024 frames, 2 sub-chunks, mono) to 16000 Hz\n");
  std::printf("%-8s %14s %13s\n", "rate", "x realtime", "allocations");
  bool no_allocation = true;
  for (uint32_t rate : {48000u, 44100u, 96000u}) {
    auto converter = nv::ChunkResampler::create(rate, 16000, 1024, 2, 1);
    if (!converter) return 1;
    std::vector<float> in(1024), out(converter->max_output_frames());
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(0.01 * double(i)));
    const float* ins[] = {in.data()};
    float* outs[] = {out.data()};
    constexpr int kBlocks = 20000;
    const uint64_t before = nv::testing::total_allocations();
    auto t0 = Clock::now();
    for (int b = 0; b < kBlocks; ++b)
      if (!converter->process(ins, outs)) return 1;
    double s = seconds_since(t0);
    const auto allocations = static_cast<long>(nv::testing::total_allocations() - before);
    no_allocation = no_allocation && allocations == 0;
    std::printf("%-8u %13.0fx %13ld\n", rate, kBlocks * 1024.0 / rate / s, allocations);
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("\nload average while measuring: %.1f on %ld cores\n", load[0], sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("goal: decode + resample >= 100x realtime for every format (fresh memory): %s; no allocation while "
              "converting blocks: %s\n",
              all_fast ? "met" : "NOT met", no_allocation ? "met" : "NOT met");
  return all_fast && no_allocation ? 0 : 1;
}
