// Runs a whole signal through the time-stretch engine's C interface the way the player does: reset, a
// pre-roll of input-latency samples, then one call per output buffer with the input the speed advances.
// Shared by nv-stretch, the stretch benchmark and the stretch tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "stretch/qnv_stretch.h"

namespace nv::stretch {

// Seconds of CPU time this thread has used: unlike wall time, not inflated when the machine is busy.
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct StretchRunStats {
  double total_seconds = 0.0;  // wall time spent inside qnv_stretch_process
  double slowest_call_seconds = 0.0;
  double total_cpu_seconds = 0.0;  // the same in thread CPU time
  double slowest_call_cpu_seconds = 0.0;
  std::vector<double> call_seconds;  // wall time of every process call, in order
};

// The number of output frames per channel that `frames` input frames give at `speed`.
inline std::size_t stretched_frames(std::size_t frames, double speed) {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / speed));
}

// channels[c] holds channel c's samples at `rate`; the output has stretched_frames(frames, speed) frames per
// channel, output frame j lining up with input frame speed x j, handed to `sink(buffer, keep)` one buffer
// at a time as it is made (the first `keep` frames of each buffer[c] count). `engine` is used as given
// (already created; it is reset here); pass `stats` to time the process calls.
template <class Sink>
void stretch_signal_into(qnv_stretch* engine, const std::vector<std::vector<float>>& channels, double speed,
                         int buffer_frames, Sink&& sink, StretchRunStats* stats = nullptr) {
  const std::size_t count = channels.size();
  const std::size_t frames = count == 0 ? 0 : channels[0].size();
  const std::size_t out_total = stretched_frames(frames, speed);
  if (engine == nullptr || count == 0) return;

  // Linear interpolation at a fractional frame; silence outside the signal.
  const auto sample_at = [&](std::size_t c, double pos) -> float {
    const double fl = std::floor(pos);
    const double t = pos - fl;
    const auto i = static_cast<int64_t>(fl);
    const auto at = [&](int64_t k) {
      return k >= 0 && k < static_cast<int64_t>(frames) ? channels[c][static_cast<std::size_t>(k)] : 0.0f;
    };
    return static_cast<float>(at(i) + (at(i + 1) - at(i)) * t);
  };
  std::vector<std::vector<float>> in(count);
  std::vector<const float*> in_ptrs(count);
  const auto read = [&](double start, std::size_t n) {
    for (std::size_t c = 0; c < count; ++c) {
      in[c].resize(n);
      for (std::size_t i = 0; i < n; ++i) in[c][i] = sample_at(c, start + static_cast<double>(i));
      in_ptrs[c] = in[c].data();
    }
  };

  qnv_stretch_reset(engine);
  const int in_latency = qnv_stretch_input_latency(engine);
  const int out_latency = qnv_stretch_output_latency(engine);
  double read_pos = in_latency + speed * out_latency;
  double carry = 0.0;
  read(read_pos - in_latency, static_cast<std::size_t>(in_latency));
  qnv_stretch_seek(engine, in_ptrs.data(), in_latency, speed);

  std::vector<std::vector<float>> buffer(count, std::vector<float>(static_cast<std::size_t>(buffer_frames)));
  std::vector<float*> out_ptrs(count);
  for (std::size_t c = 0; c < count; ++c) out_ptrs[c] = buffer[c].data();
  for (std::size_t done = 0; done < out_total; done += static_cast<std::size_t>(buffer_frames)) {
    const double wanted = carry + buffer_frames * speed;
    const auto n = static_cast<int>(std::max(std::round(wanted), 0.0));
    carry = wanted - n;
    read(read_pos, static_cast<std::size_t>(n));
    read_pos += n;
    const double cpu0 = stats != nullptr ? thread_cpu_seconds() : 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    qnv_stretch_process(engine, in_ptrs.data(), n, out_ptrs.data(), buffer_frames);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (stats != nullptr) {
      const double cpu = thread_cpu_seconds() - cpu0;
      stats->total_cpu_seconds += cpu;
      stats->slowest_call_cpu_seconds = std::max(stats->slowest_call_cpu_seconds, cpu);
      stats->total_seconds += took.count();
      stats->slowest_call_seconds = std::max(stats->slowest_call_seconds, took.count());
      stats->call_seconds.push_back(took.count());
    }
    const std::size_t keep = std::min(out_total - done, static_cast<std::size_t>(buffer_frames));
    if (!sink(static_cast<const std::vector<std::vector<float>>&>(buffer), keep)) return;
  }
}

// The same, collected: the whole result in memory (the benchmark and the tests).
inline std::vector<std::vector<float>> stretch_signal(qnv_stretch* engine,
                                                      const std::vector<std::vector<float>>& channels, double speed,
                                                      int buffer_frames = 512, StretchRunStats* stats = nullptr) {
  const std::size_t count = channels.size();
  const std::size_t out_total = stretched_frames(count == 0 ? 0 : channels[0].size(), speed);
  std::vector<std::vector<float>> out(count, std::vector<float>(out_total, 0.0f));
  std::size_t done = 0;
  stretch_signal_into(
      engine, channels, speed, buffer_frames,
      [&](const std::vector<std::vector<float>>& buffer, std::size_t keep) {
        for (std::size_t c = 0; c < count; ++c) std::copy_n(buffer[c].begin(), keep, out[c].begin() + done);
        done += keep;
        return true;
      },
      stats);
  return out;
}

}  // namespace nv::stretch
