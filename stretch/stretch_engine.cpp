// Stream logic and spectral block of the time-stretch engine, and the C functions that reach it.
#include "stretch/stretch_engine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace nv::stretch {

namespace {

// Stretches audio in time by overlapping frames: input goes into a ring of history, its spectra
// are given new phases, and output is read from an accumulator that synthesis fills. process()
// drives this, starting a block each interval output samples, also across calls; process_block()
// analyses, lets spectral_step() choose the phases and hands the result to synthesis. The phases
// live on in bin_states, so each block builds on the one before. configure() must come first,
// since it sizes the buffers the rest indexes. Nothing here takes a lock, so calls on one engine
// must not overlap.
inline Cpx mul(Cpx a, Cpx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
// a x conj(b)
inline Cpx mul_conj(Cpx a, Cpx b) { return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im}; }
inline Cpx add(Cpx a, Cpx b) { return {a.re + b.re, a.im + b.im}; }
inline Cpx scale(Cpx a, float s) { return {a.re * s, a.im * s}; }
inline float norm2(Cpx a) { return a.re * a.re + a.im * a.im; }

// re^2 + im^2 with the imaginary square fused into the sum: both float products are exact in double, so
// one rounding of their double sum to float gives the fused result.
inline float fused_energy(Cpx a) {
  const float rr = a.re * a.re;
  return static_cast<float>(static_cast<double>(a.im) * static_cast<double>(a.im) + static_cast<double>(rr));
}

uint32_t seed_from_system() {
  std::random_device device("/dev/urandom");
  uint32_t v = static_cast<uint32_t>(device()) % 2147483647u;
  // State 0 would stay 0 under minstd_next(), so 0 is lifted to 1.
  return v < 2 ? 1u : v;
}

}  // namespace

uint32_t minstd_next(uint32_t state) {
  constexpr int32_t kModulus = 2147483647;
  constexpr int32_t kQuotient = 44488;
  constexpr int32_t kRemainder = 3399;
  const auto s = static_cast<int32_t>(state);
  // Since 2147483647 = 48271 * 44488 + 3399, this equals 48271 * s modulo 2^31 - 1 while both
  // products fit in 32 bits. State 44488 gives 0 - 3399, which the next line lifts to 2147480248.
  int32_t next = 48271 * (s % kQuotient) - kRemainder * (s / kQuotient);
  if (next < 0) next += kModulus;
  return static_cast<uint32_t>(next);
}

// The generator is seeded here once; configure() and reset() leave its state alone, so a reset
// does not replay the same jitter.
StretchEngine::StretchEngine() : random_state(seed_from_system()) {}

void StretchEngine::seed_random_for_tests(uint32_t seed) {
  seed %= 2147483647u;
  random_state = seed < 2 ? 1u : seed;
}

void StretchEngine::configure(int channel_count, std::size_t block, std::size_t interval) {
  channels = std::max(channel_count, 0);
  const auto c = static_cast<std::size_t>(channels);
  stft.configure(c, block, interval);
  stft.set_window(interval);
  stft.reset(kResetWeight);
  bins = static_cast<int32_t>(stft.bins);
  // Block + interval is the most that feed_input() and seek() put here for one channel.
  scratch.assign(block + interval, 0.0f);
  bin_states.assign(c * stft.bins, BinState{});
  bin_snapshots.assign(c * stft.bins, BinSnapshot{});
  // The largest count is past any interval, so the first output sample starts a block.
  samples_in_interval = kStartBlock;
  moved = false;
  jump = false;
}

void StretchEngine::reset() {
  stft.reset(kResetWeight);
  // With -1, a first block at input index 0 sees a step of 1 and therefore counts as moved.
  prev_analysis_index = -1;
  // bin_snapshots may keep old energies: the zeroed outputs make the next prediction zero whatever
  // the divisor, and each snapshot is overwritten before the refinement reads it.
  std::fill(bin_states.begin(), bin_states.end(), BinState{});
  seek_pending = false;
  moved = false;
  jump = false;
  time_factor = 0.0f;
  silent_samples = 0;
  samples_in_interval = kStartBlock;
}

// The two latencies add up to the block; an odd block gives its extra sample to the input side, so
// 5761 splits into 2881 and 2880.
int StretchEngine::input_latency() const { return static_cast<int>(stft.block - stft.block / 2); }

int StretchEngine::output_latency() const { return static_cast<int>(stft.block / 2); }

void StretchEngine::feed_input(const float* const* inputs, int32_t target) {
  const auto span = static_cast<int32_t>(stft.block + stft.interval);
  // Just the newest block + interval samples are copied. With a span of 7200, going from 0 to
  // 10000 skips the first 2800 samples and copies the rest.
  const int32_t n = std::min(target - fed_, span);
  if (n > 0) {
    const std::size_t hl = stft.history_length;
    for (int32_t c = 0; c < channels; ++c) {
      std::copy(inputs[c] + (target - n), inputs[c] + target, scratch.begin());
      float* history = stft.input_history.data() + static_cast<std::size_t>(c) * hl;
      std::size_t pos = stft.input_write_pos;
      for (int32_t i = 0; i < n; ++i) {
        history[pos] = scratch[static_cast<std::size_t>(i)];
        if (++pos == hl) pos = 0;
      }
    }
    // Advanced once, after the loop, because each channel writes from the same start position.
    stft.input_write_pos = (stft.input_write_pos + static_cast<uint64_t>(n)) % hl;
  }
  fed_ = target;
}

// Replaces the recent history with a pre-roll and marks the next block as a fresh start; the
// phases in bin_states are kept.
void StretchEngine::seek(const float* const* inputs, int count, double playback_rate) {
  const std::size_t span = stft.block + stft.interval;
  const std::size_t given = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), span);
  const std::size_t hl = stft.history_length;
  // One clearing serves all channels, as each overwrites the same tail and leaves the zeros before
  // it.
  std::fill(scratch.begin(), scratch.end(), 0.0f);
  float energy = 0.0f;
  for (int32_t c = 0; c < channels; ++c) {
    // The given samples sit at the end of the pre-roll, zeros before them.
    for (std::size_t i = 0; i < given; ++i) {
      const float v = inputs[c][static_cast<std::size_t>(count) - given + i];
      scratch[span - given + i] = v;
      energy += v * v;
    }
    float* history = stft.input_history.data() + static_cast<std::size_t>(c) * hl;
    std::size_t pos = stft.input_write_pos;
    for (std::size_t i = 0; i < span; ++i) {
      history[pos] = scratch[i];
      if (++pos == hl) pos = 0;
    }
  }
  stft.input_write_pos = (stft.input_write_pos + span) % hl;
  if (energy >= kSilenceEnergy) {
    silent_samples = 0;
    active = true;
  }
  seek_pending = true;
  const double interval = static_cast<double>(stft.interval);
  // Mirrors the factor in process(), with interval * playback_rate as the input step, held to at
  // least 1. Rate 0.5 gives 2; rate 0 gives the interval itself instead of a division by zero.
  seek_factor = static_cast<float>(interval * playback_rate > 1.0 ? 1.0 / playback_rate : interval);
}

void StretchEngine::process(const float* const* inputs, int input_count, float* const* outputs, int output_count) {
  // Input indices start again at 0 in each call.
  fed_ = 0;
  const int32_t in_n = std::max(input_count, 0);
  const int32_t out_n = std::max(output_count, 0);
  const auto block = stft.block;
  const auto interval = static_cast<int32_t>(stft.interval);

  // Silence test; a NaN sum counts as sound.
  bool sound = false;
  if (in_n >= 1 && channels >= 1) {
    float sum = 0.0f;
    for (int32_t c = 0; c < channels; ++c) {
      for (int32_t i = 0; i < in_n; ++i) sum += inputs[c][i] * inputs[c][i];
    }
    sound = !(sum < kSilenceEnergy);
  }
  if (sound) {
    silent_samples = 0;
    // The count is tested before this call's samples are added. With a block of 5760 the limit is
    // 11520, so in silent calls of 512 samples from a zero count, the 24th is the first to be
    // bypassed.
    active = true;
  } else if (silent_samples >= 2 * block) {
    // Bypass: a long silence costs a copy instead of transforms.
    if (active) {
      // The flag makes this clearing happen once per silence. It leaves a block due at once, built
      // on empty phases, when sound returns.
      active = false;
      samples_in_interval = kStartBlock;
      moved = false;
      jump = false;
      time_factor = 0.0f;
      std::fill(bin_states.begin(), bin_states.end(), BinState{});
    }
    for (int32_t c = 0; c < channels; ++c) {
      // Output longer than the input repeats it: 4 samples in and 6 out read indices 0, 1, 2, 3,
      // 0, 1.
      for (int32_t i = 0; i < out_n; ++i) outputs[c][i] = in_n < 1 ? 0.0f : inputs[c][i % in_n];
    }
    // History keeps following the input, so the first frame after the silence has its true past.
    feed_input(inputs, in_n);
    return;
  } else {
    silent_samples += static_cast<uint64_t>(in_n);
  }

  float* const window_sum = stft.window_sum.data();
  for (int32_t l = 0; l < out_n; ++l) {
    if (samples_in_interval >= static_cast<uint64_t>(interval)) {
      // Maps the output sample to its place in this call's input: 1000 in and 2000 out put sample
      // 1440 at index 720.
      const float position = static_cast<float>(in_n) * static_cast<float>(l) / static_cast<float>(out_n);
      const auto a = static_cast<int32_t>(std::lround(position));
      samples_in_interval = 0;
      const int32_t d = a - prev_analysis_index;
      prev_analysis_index = a;
      // Must come before process_block(), so that the history ends at the sample this block stands
      // for.
      feed_input(inputs, a);
      // Without new input the block runs again on the stored spectra, which is how a held position
      // keeps sounding.
      moved = d > 0 || seek_pending;
      // A step within one sample of the interval lets the last frame serve as the earlier one;
      // otherwise that frame has to be analysed as well.
      if (moved) jump = seek_pending || std::abs(d - interval) > 1;
      // A step of 720 with an interval of 1440 gives 2; the lower bound of 1 covers steps of zero
      // or less.
      time_factor = seek_pending ? seek_factor : static_cast<float>(interval) / std::max(static_cast<float>(d), 1.0f);
      seek_pending = false;
      process_block(moved, jump, time_factor);
    }
    ++samples_in_interval;
    const std::size_t p = stft.output_read_pos % block;
    for (int32_t c = 0; c < channels; ++c) {
      float& acc = stft.output_accumulator[static_cast<std::size_t>(c) * block + p];
      // Division by the summed window weights evens out the overlap. Each slot is emptied once
      // read, ready for its next turn in the ring.
      outputs[c][l] = acc / window_sum[p];
      acc = 0.0f;
    }
    // Shared by the channels, so reset after their loop; the tiny value makes a slot nothing was
    // added to read 0 instead of 0 / 0.
    window_sum[p] = 1e-30f;
    stft.output_read_pos = p + 1 == block ? 0 : p + 1;
  }
  // Takes in what lies after the last block's position, also when no output was asked for.
  feed_input(inputs, in_n);
  // Relative to the next call's first input sample; held away from the 32-bit limit on endless calls
  // without output.
  prev_analysis_index = static_cast<int32_t>(
      std::max<int64_t>(static_cast<int64_t>(prev_analysis_index) - in_n, std::numeric_limits<int32_t>::min() / 2));
}

void StretchEngine::process_block(bool block_moved, bool block_jump, float factor) {
  const auto c_count = static_cast<std::size_t>(channels);
  const auto b = static_cast<std::size_t>(bins);
  if (block_moved) {
    if (block_jump) {
      // The earlier frame goes first because both analyses write to stft.spectrum; its bins must
      // be saved in prev_input before the current frame replaces them.
      for (std::size_t c = 0; c < c_count; ++c) stft.analyse_frame(c, stft.interval);
      for (std::size_t c = 0; c < c_count; ++c) {
        const float* s = stft.spectrum.data() + c * b * 2;
        BinState* st = bin_states.data() + c * b;
        for (std::size_t k = 0; k < b; ++k) st[k].prev_input = {s[2 * k], s[2 * k + 1]};
      }
    }
    for (std::size_t c = 0; c < c_count; ++c) stft.analyse_frame(c, 0);
    for (std::size_t c = 0; c < c_count; ++c) {
      const float* s = stft.spectrum.data() + c * b * 2;
      BinState* st = bin_states.data() + c * b;
      for (std::size_t k = 0; k < b; ++k) st[k].input = {s[2 * k], s[2 * k + 1]};
    }
  }
  spectral_step(block_moved, factor);
  for (std::size_t c = 0; c < c_count; ++c) {
    float* s = stft.spectrum.data() + c * b * 2;
    const BinState* st = bin_states.data() + c * b;
    for (std::size_t k = 0; k < b; ++k) {
      // The spectrum buffer can be reused for output, since the input bins are held in bin_states.
      s[2 * k] = st[k].output.re;
      s[2 * k + 1] = st[k].output.im;
    }
  }
  for (std::size_t c = 0; c < c_count; ++c) stft.synthesis_step(c);
}

// Up to 2 the factor is the shift itself and the generator does not advance. Above 2 the shift is
// spread evenly from 4 - f to f, around a mean of 2: f = 3 draws between 1 and 3.
float StretchEngine::draw_shift(float f) {
  if (f <= 2.0f) return f;
  random_state = minstd_next(random_state);
  const float u = static_cast<float>(random_state - 1) / 2147483648.0f;
  return (4.0f - f) + (2.0f * f - 4.0f) * u;
}

// Linear between two neighbouring bins, with bins outside the spectrum counted as zero. Position
// -0.5 therefore gives half of bin 0.
Cpx StretchEngine::interpolate(const BinState* channel_states, float position) const {
  const float fj = std::floor(position);
  const float t = position - fj;
  const auto j = static_cast<int64_t>(fj);
  const Cpx a = (j >= 0 && j < bins) ? channel_states[j].input : Cpx{};
  const Cpx b = (j + 1 >= 0 && j + 1 < bins) ? channel_states[j + 1].input : Cpx{};
  return {a.re + (b.re - a.re) * t, a.im + (b.im - a.im) * t};
}

void StretchEngine::spectral_step(bool block_moved, float factor) {
  const auto c_count = static_cast<std::size_t>(channels);
  const auto b = static_cast<std::size_t>(bins);
  if (c_count == 0 || b == 0) return;

  // Energies and the prediction in time: each bin turns by the input's phase change since the frame
  // one hop earlier.
  for (std::size_t i = 0; i < c_count * b; ++i) {
    BinState& st = bin_states[i];
    st.energy = fused_energy(st.input);
    BinSnapshot& snap = bin_snapshots[i];
    const float e_old = snap.energy;
    const float e_new = st.energy;
    snap = {e_new, st.input};
    const Cpx turned = mul(st.output, mul_conj(st.input, st.prev_input));
    // Dividing by the larger energy keeps a steady bin's magnitude and shrinks one whose level
    // changed, so it weighs less on its neighbours below. At a steady magnitude of 2 the result is
    // 2 * 4 / 4 = 2.
    const float divisor = std::max(e_old, e_new) + kTiny;
    st.output = {turned.re / divisor, turned.im / divisor};
  }

  // Refinement across bins, lowest bin first: each bin takes the phase its neighbours (already refined
  // below, predicted above) imply through the input's phase differences, scaled by the time factor.
  const float f = std::max(factor, 0.5f);
  const auto k_far =
      static_cast<int64_t>(std::lround(static_cast<float>(stft.fft_size) / static_cast<float>(stft.interval)));
  const auto k_far_f = static_cast<float>(k_far);
  const auto last = static_cast<int64_t>(b) - 1;
  for (int64_t i = 0; i <= last; ++i) {
    std::size_t lead = 0;
    float best = bin_snapshots[static_cast<std::size_t>(i)].energy;
    for (std::size_t c = 1; c < c_count; ++c) {
      const float e = bin_snapshots[c * b + static_cast<std::size_t>(i)].energy;
      // The loudest channel leads this bin; a tie stays with the lowest channel.
      if (e > best) {
        best = e;
        lead = c;
      }
    }
    const BinState* y = bin_states.data() + lead * b;
    const BinSnapshot* snaps = bin_snapshots.data() + lead * b;
    const Cpx w = snaps[i].input;
    const auto fi = static_cast<float>(i);
    Cpx sum{};
    if (i >= 1) {
      const float s = draw_shift(f);
      // One output bin of distance takes the input's phase difference over s bins. For i = 10 and
      // s = 2, output 9 is turned by input 10 against input 8; with k_far = 4, output 6 is turned
      // by input 10 against input 2.
      sum = add(sum, mul(y[i - 1].output, mul_conj(w, interpolate(y, fi - s))));
      if (i >= k_far) sum = add(sum, mul(y[i - k_far].output, mul_conj(w, interpolate(y, fi - k_far_f * s))));
    }
    if (i < last) {
      const float s = draw_shift(f);
      // The same from above, with the difference reversed: for i = 10 and s = 2, predicted output
      // 11 is turned by input 9 against input 11.
      sum = add(sum, mul(y[i + 1].output, mul_conj(interpolate(y, fi + 1.0f - s), snaps[i + 1].input)));
      if (i < last + 1 - k_far) {
        sum = add(sum, mul(y[i + k_far].output,
                           mul_conj(interpolate(y, fi + k_far_f - k_far_f * s), snaps[i + k_far].input)));
      }
    }
    float n = norm2(sum);
    // The neighbours give no usable phase, as for bin 0 after a reset, so the bin starts from its
    // input's phase.
    if (n <= kTiny) {
      sum = w;
      n = norm2(w) + kTiny;
    }
    // The neighbours decide the phase alone; the magnitude is the input's. Energy 4 with a sum of
    // norm 16 scales by 0.5, giving magnitude 2.
    const Cpx lead_out = scale(sum, std::sqrt(snaps[i].energy / n));
    // Stored at once, because the next bin reads it as its refined lower neighbour. The other
    // channels are filled in below for the same reason: the next bin may have another leader.
    bin_states[lead * b + static_cast<std::size_t>(i)].output = lead_out;

    // The other channels take the leader's phase plus their input's phase difference to the leader.
    for (std::size_t c = 0; c < c_count; ++c) {
      if (c == lead) continue;
      const std::size_t idx = c * b + static_cast<std::size_t>(i);
      const BinSnapshot& other = bin_snapshots[idx];
      if (other.input == w) {
        // Same input as the leader: the same output, exactly (the general form below only adds
        // rounding, and in very quiet bins would fall back to the input's own phase).
        bin_states[idx].output = lead_out;
        continue;
      }
      Cpx t = mul(lead_out, mul_conj(other.input, w));
      float tn = norm2(t);
      // Written as a negation so that NaN takes the fallback too.
      if (!(tn > kTiny)) {
        t = other.input;
        tn = norm2(other.input) + kTiny;
      }
      bin_states[idx].output = scale(t, std::sqrt(other.energy / tn));
    }
  }

  if (block_moved) {
    // Lets the next block skip the earlier frame if the step is regular. In a block that has not
    // moved, both inputs are then equal and the prediction adds no turn.
    for (BinState& st : bin_states) st.prev_input = st.input;
  }
}

}  // namespace nv::stretch

// ---------------------------------------------------------------------------------------------------------
// The C interface.

extern "C" {

// At 48000 Hz the block is 5760 and the interval 1440. Zero, negative or very low rates fail the
// interval check: 33 Hz truncates to 0.
qnv_stretch* qnv_stretch_create(int channels, float sample_rate) {
  const double rate = static_cast<double>(sample_rate);
  if (channels < 1 || channels > nv::stretch::kMaxChannels || !std::isfinite(rate) ||
      rate > nv::stretch::kMaxSampleRate)
    return nullptr;
  const double block = std::trunc(rate * nv::stretch::kBlockSeconds);
  const double interval = std::trunc(rate * nv::stretch::kIntervalSeconds);
  // Frames must fit the engine's 32-bit sample counts.
  if (!(interval >= 1.0) || block > 1e8) return nullptr;
  // No exception crosses the C interface: a failed allocation or a failed check in the transform plans
  // gives NULL, as the header promises.
  try {
    // Owned here until configure() has succeeded, so an exception frees the engine; after
    // release() the caller must pass it to qnv_stretch_destroy().
    auto engine = std::make_unique<qnv_stretch>();
    engine->configure(channels, static_cast<std::size_t>(block), static_cast<std::size_t>(interval));
    return engine.release();
  } catch (...) {
    return nullptr;
  }
}

void qnv_stretch_destroy(qnv_stretch* engine) { delete engine; }

void qnv_stretch_reset(qnv_stretch* engine) {
  if (engine != nullptr) engine->reset();
}

// NULL is accepted throughout this interface: the latencies answer 0 and the other calls do
// nothing.
int qnv_stretch_input_latency(const qnv_stretch* engine) { return engine != nullptr ? engine->input_latency() : 0; }

int qnv_stretch_output_latency(const qnv_stretch* engine) { return engine != nullptr ? engine->output_latency() : 0; }

void qnv_stretch_seek(qnv_stretch* engine, const float* const* inputs, int count, double playback_rate) {
  if (engine != nullptr) engine->seek(inputs, count, playback_rate);
}

void qnv_stretch_process(qnv_stretch* engine, const float* const* inputs, int input_count, float* const* outputs,
                         int output_count) {
  if (engine != nullptr) engine->process(inputs, input_count, outputs, output_count);
}

}  // extern "C"
