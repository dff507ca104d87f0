// Prints the stretch engine's quality and cost figures beside Rubber Band's (R2 and R3 engines, real-time
// mode), all driven the way the player drives ours: 512-frame output buffers, stereo, 48 kHz.
#include <fftw3.h>
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_goals.h"
#include "stretch/qnv_stretch.h"
#include "stretch/stretch_engine.h"
#include "tools/nv-stretch/stretch_run.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBuffer = 512;
constexpr double kToneHz = 440.0;
constexpr float kToneAmplitude = 0.5f;

using Signal = std::vector<std::vector<float>>;

struct RunResult {
  Signal out;  // output frame j lines up with input frame speed x j
  nv::stretch::StretchRunStats stats;
};

// ---- the engines under test ----------------------------------------------------------------------------

// The phase jitter below half speed is random; a fixed seed keeps the figures reproducible.
uint32_t g_seed = 1;

// A fresh engine is built and destroyed for each run, so no state carries over from one speed or
// seed to the next. The global seed is read here, which is how the seed sweep in main reaches the
// engine without a parameter.
RunResult run_ours(const Signal& in, double speed) {
  RunResult r;
  qnv_stretch* e = qnv_stretch_create(static_cast<int>(in.size()), static_cast<float>(kRate));
  // Seeding has to come before the signal is processed, or the jitter would not follow from
  // g_seed.
  e->seed_random_for_tests(g_seed);
  r.out = nv::stretch::stretch_signal(e, in, speed, kBuffer, &r.stats);
  qnv_stretch_destroy(e);
  return r;
}

// Pulls output in whole kBuffer blocks and feeds input only when nothing is waiting, so each pass
// of the outer loop stands for one playback callback and is timed as one. Assumes at least one
// channel and a positive speed.
RunResult run_rubberband(const Signal& in, double speed, bool finer) {
  using RB = RubberBand::RubberBandStretcher;
  const std::size_t ch = in.size();
  const std::size_t frames = in[0].size();
  // Rounded up so that a fractional last frame still counts: 192000 input frames at speed 1.5 give
  // 128000 output frames, at 0.5 they give 384000.
  const auto out_total = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / speed));
  // The library takes a time ratio, output length over input length, which is the inverse of
  // speed: 0.5 becomes 2.0.
  RB rb(static_cast<std::size_t>(kRate), ch,
        RB::OptionProcessRealTime | (finer ? RB::OptionEngineFiner : RB::OptionEngineFaster), 1.0 / speed);
  // The pad is silence fed ahead of the signal, and the start delay is output to throw away in
  // return. Both are needed for output frame 0 to line up with input frame 0, which the click
  // measurement relies on.
  const std::size_t pad = rb.getPreferredStartPad();
  std::size_t drop = rb.getStartDelay();

  RunResult r;
  r.out.assign(ch, std::vector<float>(out_total, 0.0f));
  std::vector<std::vector<float>> in_buf(ch), out_buf(ch, std::vector<float>(kBuffer));
  std::vector<const float*> in_ptrs(ch);
  std::vector<float*> out_ptrs(ch);
  std::size_t fed = 0;  // input frames given, counting the zero pad
  std::size_t done = 0;
  while (done < out_total) {
    // Both clocks start before any feeding or retrieving, so the cost of a block includes all
    // processing needed to fill it. The copy into the result happens after they are read again.
    const double cpu0 = nv::stretch::thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t got = 0;
    // Here got counts only frames that are kept. While the start delay is being dropped it may
    // stay at 0 over several retrievals, so the first block carries the whole start-up cost.
    while (got < kBuffer) {
      const int avail = rb.available();
      if (avail > 0) {
        // Never takes more than the room left in the block; the surplus stays in the stretcher for
        // the next pass.
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(avail), kBuffer - got);
        for (std::size_t c = 0; c < ch; ++c) out_ptrs[c] = out_buf[c].data() + got;
        rb.retrieve(out_ptrs.data(), take);
        // The start delay is dropped from the front of the output.
        const std::size_t skip = std::min(drop, take);
        for (std::size_t c = 0; c < ch; ++c) {
          std::copy(out_buf[c].begin() + static_cast<long>(got + skip),
                    out_buf[c].begin() + static_cast<long>(got + take), out_buf[c].begin() + static_cast<long>(got));
        }
        // With a delay of 700 and two retrievals of 512, the first is skipped whole and leaves
        // drop at 188 and got at 0; the second skips 188, moves 324 frames to the front and sets
        // got to 324.
        drop -= skip;
        got += take - skip;
        continue;
      }
      std::size_t need = rb.getSamplesRequired();
      // Nothing was available and nothing is asked for, so a small block is fed anyway; otherwise
      // the loop would spin without progress.
      if (need == 0) need = 256;
      for (std::size_t c = 0; c < ch; ++c) {
        in_buf[c].resize(need);
        for (std::size_t i = 0; i < need; ++i) {
          const std::size_t k = fed + i;
          // The stream is pad zeros, then the signal, then zeros without end. The test k >= pad
          // must come first, because k - pad is unsigned and would wrap to a huge value.
          in_buf[c][i] = k >= pad && k - pad < frames ? in[c][k - pad] : 0.0f;
        }
        in_ptrs[c] = in_buf[c].data();
      }
      // The final flag stays false even past the end of the input; the trailing zeros push the
      // last real frames out instead.
      rb.process(in_ptrs.data(), need, false);
      fed += need;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    r.stats.total_seconds += took.count();
    r.stats.slowest_call_seconds = std::max(r.stats.slowest_call_seconds, took.count());
    r.stats.call_seconds.push_back(took.count());
    const double cpu = nv::stretch::thread_cpu_seconds() - cpu0;
    r.stats.total_cpu_seconds += cpu;
    r.stats.slowest_call_cpu_seconds = std::max(r.stats.slowest_call_cpu_seconds, cpu);
    // The last block may be longer than what is left. The click track at speed 0.5 gives 396000
    // frames, so after 773 full blocks only 224 frames of the last one are kept, though its time
    // counts in full.
    const std::size_t keep = std::min<std::size_t>(out_total - done, kBuffer);
    for (std::size_t c = 0; c < ch; ++c)
      std::copy_n(out_buf[c].begin(), keep, r.out[c].begin() + static_cast<long>(done));
    done += keep;
  }
  return r;
}

// Gives all engines one call shape, so main can run the same measurements on each of them.
struct Engine {
  std::string name;
  std::function<RunResult(const Signal&, double)> run;
};

// ---- signals and measures ------------------------------------------------------------------------------

Signal stereo(const std::vector<float>& mono) { return {mono, mono}; }

// A sine starting at phase zero, with an RMS of 0.5 / sqrt(2), about 0.354, which main uses as the
// 0 dB reference.
std::vector<float> tone(std::size_t frames) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[i] = kToneAmplitude *
           static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(i) / kRate));
  }
  return v;
}

// A 4-term Blackman-Harris window (side lobes near -92 dB).
std::vector<double> blackman_harris(std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Dividing by n - 1 makes the window symmetric, with both ends at 0.00006 and a peak of 1 in
    // the middle. It needs n of at least 2.
    const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
    w[i] = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
  }
  return w;
}

// The frequency of the strongest component near 440 Hz: the maximum of the windowed DTFT magnitude.
double peak_frequency(const std::vector<float>& x, std::size_t from, std::size_t n) {
  // The search has two steps: a coarse grid that finds the right lobe, then a narrowing search
  // inside it. The window's main lobe spans 8 bins, 4 Hz for 96000 frames, so a 0.25 Hz grid
  // cannot step over it.
  const auto w = blackman_harris(n);
  const auto magnitude = [&](double hz) {
    const double step = 2.0 * std::numbers::pi * hz / kRate;
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = w[i] * x[from + i];
      re += v * std::cos(step * static_cast<double>(i));
      im -= v * std::sin(step * static_cast<double>(i));
    }
    // The squared magnitude is enough, since only comparisons are made and squaring keeps the
    // order.
    return re * re + im * im;
  };
  double best = 400.0, best_m = -1.0;
  // Only 400 to 480 Hz is searched, so a peak outside that range would show up as a value near one
  // of its ends.
  for (double hz = 400.0; hz <= 480.0; hz += 0.25) {
    const double m = magnitude(hz);
    if (m > best_m) {
      best_m = m;
      best = hz;
    }
  }
  double lo = best - 0.25, hi = best + 0.25;
  // Each round drops the third of the interval next to the weaker probe, which is valid because
  // there is a single maximum within it. Forty rounds shrink 0.5 Hz to about 5e-8 Hz.
  for (int it = 0; it < 40; ++it) {
    const double a = lo + (hi - lo) / 3, b = hi - (hi - lo) / 3;
    if (magnitude(a) < magnitude(b)) {
      lo = a;
    } else {
      hi = b;
    }
  }
  return 0.5 * (lo + hi);
}

// The mean frequency of the waveform: upward zero crossings (interpolated) per second.
double crossing_frequency(const std::vector<float>& x, std::size_t from, std::size_t n) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t i = from; i + 1 < from + n; ++i) {
    if (x[i] < 0.0f && x[i + 1] >= 0.0f) {
      // Linear interpolation between the two samples: -0.1 followed by 0.3 crosses zero a quarter
      // of a frame after i.
      const double t = static_cast<double>(i) + x[i] / (x[i] - x[i + 1]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  // N crossings enclose N - 1 periods, hence the subtraction. The result is meaningful only with
  // at least two crossings.
  return (crossings - 1) * kRate / (last - first);
}

// The caller must keep from + n within x and n above 0.
double rms(const std::vector<float>& x, std::size_t from, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = from; i < from + n; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(n));
}

// Energy farther than 20 Hz from the tone, relative to all energy, in dB.
double spread_db(const std::vector<float>& x, std::size_t from, std::size_t n) {
  // The window stops a pure tone from leaking into distant bins and being counted as spread. With
  // n = 32768 a bin is about 1.46 Hz wide, so the 20 Hz limit lies well beyond the 4 bins of main
  // lobe on either side.
  const auto w = blackman_harris(n);
  std::vector<float> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(w[i] * x[from + i]);
  std::vector<fftwf_complex> bins(n / 2 + 1);
  // FFTW_ESTIMATE leaves the input array untouched while planning. A measuring plan would
  // overwrite it, and the samples would then have to be filled in after planning.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.data(), bins.data(), FFTW_ESTIMATE);
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  double total = 0.0, away = 0.0;
  for (std::size_t k = 0; k <= n / 2; ++k) {
    const double e = static_cast<double>(bins[k][0]) * bins[k][0] + static_cast<double>(bins[k][1]) * bins[k][1];
    const double hz = static_cast<double>(k) * kRate / static_cast<double>(n);
    total += e;
    if (std::abs(hz - kToneHz) > 20.0) away += e;
  }
  // The floor keeps the logarithm finite when no energy lies away from the tone; total must not be
  // zero.
  return 10.0 * std::log10(std::max(away, 1e-30) / total);
}

// ---- click track ---------------------------------------------------------------------------------------

constexpr double kClickFirst = 0.125;   // seconds
constexpr double kClickSpacing = 0.25;  // seconds
constexpr std::size_t kClicks = 16;

std::vector<float> click_track() {
  // The clicks start at frames 6000, 18000 and so on up to 186000, and the track ends at 198000,
  // leaving a quarter of a second after the last one.
  std::vector<float> v(static_cast<std::size_t>((kClickFirst + kClickSpacing * kClicks) * kRate), 0.0f);
  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (std::size_t k = 0; k < kClicks; ++k) {
    const auto at = static_cast<std::size_t>((kClickFirst + kClickSpacing * static_cast<double>(k)) * kRate);
    for (std::size_t i = 0; i < 96; ++i) {  // 2 ms of decaying noise
      // The decay falls to about 2 % by the last of the 96 frames, so the burst ends without a
      // second edge that could draw the energy peak.
      v[at + i] = noise(gen) * std::exp(-static_cast<float>(i) / 24.0f);
    }
  }
  return v;
}

// Position of the energy peak (1 ms moving sum of squares, centred) in [from, to).
double envelope_peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  constexpr std::size_t kHalf = 24;
  double best = -1.0;
  std::size_t at = from;
  // The bounds keep the 48-frame window inside x. An empty range returns from.
  for (std::size_t i = std::max(from, kHalf); i < std::min(to, x.size() - kHalf); ++i) {
    double s = 0.0;
    for (std::size_t j = i - kHalf; j < i + kHalf; ++j) s += static_cast<double>(x[j]) * x[j];
    // The strict comparison keeps the earliest of equal peaks; starting best at -1 lets even a
    // silent window be accepted.
    if (s > best) {
      best = s;
      at = i;
    }
  }
  return static_cast<double>(at);
}

struct ClickFigures {
  double max_ms, mean_ms;
};

ClickFigures click_errors(const std::vector<float>& in, const std::vector<float>& out, double speed) {
  const auto spacing = static_cast<std::size_t>(kClickSpacing * kRate);
  double worst = 0.0, sum = 0.0;
  for (std::size_t k = 0; k < kClicks; ++k) {
    const auto at = static_cast<std::size_t>((kClickFirst + kClickSpacing * static_cast<double>(k)) * kRate);
    // A quarter of the spacing, 3000 frames, is searched on each side, so neighbouring clicks stay
    // out of reach.
    const double in_peak = envelope_peak(in, at - spacing / 4, at + spacing / 4);
    // The target comes from the measured input peak, not from the click's start, so the offset of
    // the peak within the noise burst does not count as an error.
    const double want = in_peak / speed;
    // The search range is stretched with the signal. At speed 0.5 it is 6000 frames each way,
    // while output clicks are 24000 apart.
    const auto half = static_cast<std::size_t>(static_cast<double>(spacing) / speed / 4);
    const double got = envelope_peak(out, static_cast<std::size_t>(want) - half, static_cast<std::size_t>(want) + half);
    // The error is in output time: 96 frames are 2 ms.
    const double err_ms = std::abs(got - want) / kRate * 1000.0;
    worst = std::max(worst, err_ms);
    sum += err_ms;
  }
  return {worst, sum / kClicks};
}

// ---- cost ----------------------------------------------------------------------------------------------

// Stereo material with something in every band: a few piano-like partials with decays, and noise.
Signal music(std::size_t frames) {
  Signal s(2, std::vector<float>(frames));
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The note restarts every half second, by which time its envelope has fallen to about 0.14, so
    // the material has regular attacks as well as decays.
    const double note_t = std::fmod(t, 0.5);
    const double env = std::exp(-4.0 * note_t);
    double v = 0.0;
    for (double f : {220.0, 277.18, 329.63, 440.0, 880.0, 1760.0})
      v += 0.06 * env * std::sin(2 * std::numbers::pi * f * t);
    s[0][i] = static_cast<float>(v) + noise(gen);
    // Each channel draws its own noise and the partials are quieter on the right, so the two
    // channels are never mere copies.
    s[1][i] = static_cast<float>(0.8 * v) + noise(gen);
  }
  return s;
}

// printf into a string, for the names of goals.
template <class... Args>
std::string fmt(const char* format, Args... args) {
  // Text beyond 159 characters is cut off, not overrun.
  char buf[160];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

int main() {
  // Our engine must stay first: the goal checks and the seed sweep pick it out by index 0.
  const std::vector<Engine> engines = {
      {"ours", run_ours},
      {"rubberband-r2", [](const Signal& s, double v) { return run_rubberband(s, v, false); }},
      {"rubberband-r3", [](const Signal& s, double v) { return run_rubberband(s, v, true); }},
  };
  std::printf("stretch_bench: stereo, %.0f Hz, %d-frame output buffers; Rubber Band in real-time mode\n", kRate,
              kBuffer);
  std::printf(
      "(goals: pitch within 0.3%% at 0.1..2, level within 1.5 dB at 0.25..2, energy away from the tone\n"
      " below -45 dB at 0.5..2, clicks within 2 ms at 0.5, cost <= 3%% of a core, slowest call < 1 ms)\n\n");

  nv::bench::Goals goals;  // checked on our engine's figures
  const auto tone_in = stereo(tone(static_cast<std::size_t>(4 * kRate)));
  const double in_rms = kToneAmplitude / std::sqrt(2.0);
  std::printf(
      "440 Hz tone, 4 s of input; measured on the middle half of the output (at most 2 s): pitch as the\n"
      "spectral peak and as the zero-crossing rate, deviation in %%; ours with jitter seed 1\n");
  std::printf("%-6s %-14s %10s %10s %10s %10s\n", "speed", "engine", "peak %", "zero-x %", "level dB", "spread dB");
  struct ToneFigures {
    double peak, crossing, level, spread;
  };
  const auto measure = [&](const Engine& e, double speed) {
    const auto r = e.run(tone_in, speed);
    const auto& out = r.out[0];
    // Skipping the first quarter keeps start-up effects out of the figures. At speed 0.1 the
    // output has 1920000 frames, so the measurement covers the 96000 frames from 480000 on.
    const std::size_t from = out.size() / 4;
    const std::size_t n = std::min<std::size_t>(out.size() / 2, 96000);
    // Pitch is a signed deviation, so 441.32 Hz reads as +0.3 %. The spread uses a fixed 32768
    // frames, which still fit at speed 2, where the output has 96000 frames and from is 24000.
    return ToneFigures{100.0 * (peak_frequency(out, from, n) / kToneHz - 1.0),
                       100.0 * (crossing_frequency(out, from, n) / kToneHz - 1.0),
                       20.0 * std::log10(rms(out, from, n) / in_rms), spread_db(out, from, 32768)};
  };
  for (double speed : {0.1, 0.25, 0.5, 1.0, 1.5, 2.0}) {
    for (const Engine& e : engines) {
      const auto f = measure(e, speed);
      std::printf("%-6.2f %-14s %+10.4f %+10.4f %+10.3f %10.1f\n", speed, e.name.c_str(), f.peak, f.crossing, f.level,
                  f.spread);
      if (&e == &engines[0]) {
        goals.check(std::abs(f.peak) <= 0.3, fmt("pitch within 0.3%% at %.2f", speed));
        // Slower speeds are printed but held to fewer goals: 0.1 is checked for pitch only, 0.25
        // for pitch and level.
        if (speed >= 0.25) goals.check(std::abs(f.level) <= 1.5, fmt("level within 1.5 dB at %.2f", speed));
        if (speed >= 0.5) goals.check(f.spread < -45, fmt("energy away from the tone below -45 dB at %.2f", speed));
      }
    }
  }
  std::printf("\nours below half speed over jitter seeds 1..8: smallest and largest figure\n");
  for (double speed : {0.1, 0.25, 0.4}) {
    // The extremes start out inverted, so the first seed replaces every one of them.
    ToneFigures lo{1e9, 1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9, -1e9};
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      g_seed = seed;
      const auto f = measure(engines[0], speed);
      lo = {std::min(lo.peak, f.peak), std::min(lo.crossing, f.crossing), std::min(lo.level, f.level),
            std::min(lo.spread, f.spread)};
      hi = {std::max(hi.peak, f.peak), std::max(hi.crossing, f.crossing), std::max(hi.level, f.level),
            std::max(hi.spread, f.spread)};
    }
    std::printf("%-6.2f peak %+.3f..%+.3f %%  zero-x %+.3f..%+.3f %%  level %+.2f..%+.2f dB  spread %.1f..%.1f dB\n",
                speed, lo.peak, hi.peak, lo.crossing, hi.crossing, lo.level, hi.level, lo.spread, hi.spread);
  }
  // Restores the default seed so that the click and cost runs below do not inherit seed 8.
  g_seed = 1;

  std::printf(
      "\nclick track (2 ms bursts every 250 ms) at speed 0.5: distance of each click's energy peak\n"
      "from where the speed puts it\n");
  const auto clicks = click_track();
  for (const Engine& e : engines) {
    const auto r = e.run(stereo(clicks), 0.5);
    const auto f = click_errors(clicks, r.out[0], 0.5);
    std::printf("%-14s max %6.2f ms  mean %6.2f ms\n", e.name.c_str(), f.max_ms, f.mean_ms);
    if (&e == &engines[0]) goals.check(f.max_ms <= 2.0, "clicks within 2 ms at 0.50");
  }

  std::printf(
      "\ncost: 20 s of stereo output per speed, in thread CPU time (wall time in brackets, inflated when\n"
      "the machine is busy): %% of one core per second of audio, and the slowest call for one 512-frame\n"
      "buffer, also its 99.9th percentile in wall time\n");
  std::printf("%-6s %-14s %16s %12s %20s %10s\n", "speed", "engine", "% core", "x realtime", "slowest ms", "p99.9 ms");
  for (double speed : {0.5, 1.0, 2.0}) {
    // The input length scales with speed so that the output is always 20 s: 480000 input frames at
    // 0.5 and 1920000 at 2.0 both give 960000.
    const auto material = music(static_cast<std::size_t>(20.0 * kRate * speed));
    for (const Engine& e : engines) {
      const auto r = e.run(material, speed);
      const double seconds_out = static_cast<double>(r.out[0].size()) / kRate;
      // CPU seconds per second of audio produced: 0.6 s for 20 s of output is 0.03, which prints
      // as 3.00 % and 33 times real time.
      const double share = r.stats.total_cpu_seconds / seconds_out;
      const double wall_share = r.stats.total_seconds / seconds_out;
      auto sorted = r.stats.call_seconds;
      std::sort(sorted.begin(), sorted.end());
      // For 1875 calls the index is 1873, the second slowest, so a single outlier does not set
      // this figure.
      const double p999 = sorted[std::min(sorted.size() - 1, sorted.size() * 999 / 1000)];
      std::printf("%-6.2f %-14s %6.2f (%6.2f) %12.0f %8.3f (%8.3f) %10.3f\n", speed, e.name.c_str(), 100.0 * share,
                  100.0 * wall_share, 1.0 / share, 1000.0 * r.stats.slowest_call_cpu_seconds,
                  1000.0 * r.stats.slowest_call_seconds, 1000.0 * p999);
      if (&e == &engines[0]) {
        // The goals use CPU time, because wall time would also count moments when other processes
        // held the core.
        goals.check(share <= 0.03, fmt("cost <= 3%% of a core at %.2f", speed));
        goals.check(r.stats.slowest_call_cpu_seconds < 0.001, fmt("slowest call < 1 ms at %.2f", speed));
      }
    }
  }

  // The heaviest call: the first after a seek, whose block analyses two frames per channel. Repeated,
  // so the fastest run shows the cost without other processes' interference and the median a typical one.
  {
    qnv_stretch* e = qnv_stretch_create(2, static_cast<float>(kRate));
    const auto material = music(8192);
    const float* in[2] = {material[0].data(), material[1].data()};
    std::vector<float> l(kBuffer), r(kBuffer);
    float* out[2] = {l.data(), r.data()};
    std::vector<double> cpu;
    for (int k = 0; k < 300; ++k) {
      // Reset and seek are repeated before each timed call, and outside the timing, so that every
      // sample is a first call after a seek.
      qnv_stretch_reset(e);
      qnv_stretch_seek(e, in, qnv_stretch_input_latency(e), 1.0);
      const double t0 = nv::stretch::thread_cpu_seconds();
      // Equal input and output counts mean this runs at speed 1, matching the rate given to the
      // seek.
      qnv_stretch_process(e, in + 0, kBuffer, out, kBuffer);
      cpu.push_back(nv::stretch::thread_cpu_seconds() - t0);
    }
    qnv_stretch_destroy(e);
    // Once sorted, the front is the fastest run, index 150 the median and the back the slowest.
    // These are printed only and not held to a goal.
    std::sort(cpu.begin(), cpu.end());
    std::printf(
        "\nours, first call after a seek (two frames analysed per channel), 300 runs: fastest %.3f ms, "
        "median %.3f ms, slowest %.3f ms (CPU time)\n",
        1000.0 * cpu.front(), 1000.0 * cpu[cpu.size() / 2], 1000.0 * cpu.back());
  }
  // The goal report supplies the exit status of the program.
  return goals.report();
}
