// The FFT-based synchronous sample-rate converter over FFTW (single precision, plans made once).
#include "core/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <numeric>

#include <fftw3.h>

#include "core/fftw_planner.h"

namespace nv {
namespace {

// A whole-signal conversion takes 20 ms of input per call, never fewer than this many frames.
constexpr uint32_t kImportChunksPerSecond = 50;
constexpr size_t kMinImportChunkFrames = 64;

// Half the transition band of a Blackman-Harris windowed sinc, in bins of rate / taps: the filter
// reaches its full stop-band attenuation (about 92 dB) this far above its cut-off.
constexpr double kHalfTransitionBins = 4.0;

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <class T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <class T>
FftwBuffer<T> fftw_buffer(size_t count) {
  auto* p = static_cast<T*>(fftwf_malloc(sizeof(T) * count));
  if (!p) throw std::bad_alloc();
  std::memset(static_cast<void*>(p), 0, sizeof(T) * count);
  return FftwBuffer<T>(p);
}

double blackman_harris(double x) {  // x in [0, 1]
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  double t = 2.0 * std::numbers::pi * x;
  return a0 - a1 * std::cos(t) + a2 * std::cos(2 * t) - a3 * std::cos(3 * t);
}

}  // namespace

struct ChunkResampler::State {
  uint32_t input_rate = 0, output_rate = 0;
  size_t chunk = 0, channels = 0;
  size_t block_in = 0, block_out = 0;  // frames of one transform block, input and output side
  size_t bins = 0;                     // spectrum bins carried from input to output
  double delay = 0;
  size_t saved = 0;                    // input frames waiting for a complete block
  std::vector<std::vector<float>> pending;   // per channel: block_in - 1 + chunk frames of room
  std::vector<std::vector<float>> overlap;   // per channel: the tail of the last block, block_out frames
  std::vector<std::complex<float>> filter;   // the low-pass filter's spectrum, scaled for the round trip
  FftwBuffer<float> time_in;                 // 2 * block_in
  FftwBuffer<fftwf_complex> spectrum_in;     // block_in + 1
  FftwBuffer<fftwf_complex> spectrum_out;    // block_out + 1
  FftwBuffer<float> time_out;                // 2 * block_out
  fftwf_plan forward = nullptr, inverse = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    std::lock_guard lock(fftw_planner_mutex());
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
  }

  // Filters one block of one channel, moves it to the output rate and overlap-adds it.
  void convert_block(const float* in, float* out, float* tail) {
    std::memcpy(time_in.get(), in, block_in * sizeof(float));
    std::memset(time_in.get() + block_in, 0, block_in * sizeof(float));
    fftwf_execute_dft_r2c(forward, time_in.get(), spectrum_in.get());
    auto* from = reinterpret_cast<std::complex<float>*>(spectrum_in.get());
    auto* to = reinterpret_cast<std::complex<float>*>(spectrum_out.get());
    for (size_t k = 0; k < bins; ++k) to[k] = from[k] * filter[k];
    std::fill(to + bins, to + block_out + 1, std::complex<float>{});
    fftwf_execute_dft_c2r(inverse, spectrum_out.get(), time_out.get());
    const float* y = time_out.get();
    for (size_t i = 0; i < block_out; ++i) out[i] = y[i] + tail[i];
    std::memcpy(tail, y + block_out, block_out * sizeof(float));
  }
};

ChunkResampler::ChunkResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChunkResampler::ChunkResampler(ChunkResampler&&) noexcept = default;
ChunkResampler& ChunkResampler::operator=(ChunkResampler&&) noexcept = default;
ChunkResampler::~ChunkResampler() = default;

Result<ChunkResampler> ChunkResampler::create(uint32_t input_rate_hz, uint32_t output_rate_hz, size_t chunk_frames,
                                              size_t sub_chunks, size_t channels) {
  for (uint32_t rate : {input_rate_hz, output_rate_hz})
    if (rate == 0 || rate > kMaxResampleRateHz)
      return failf("unsupported sample rate {} Hz (must be 1 to {} Hz)", rate, kMaxResampleRateHz);
  if (channels == 0 || channels > kMaxResampleChannels)
    return failf("unsupported channel count {} (must be 1 to {})", channels, kMaxResampleChannels);
  if (chunk_frames == 0 || chunk_frames > kMaxResampleFftFrames)
    return failf("unsupported chunk of {} frames (must be 1 to {})", chunk_frames, kMaxResampleFftFrames);
  if (sub_chunks == 0 || sub_chunks > chunk_frames)
    return failf("unsupported count of {} sub-chunks for a chunk of {} frames", sub_chunks, chunk_frames);

  uint64_t gcd = std::gcd(input_rate_hz, output_rate_hz);
  uint64_t period_in = input_rate_hz / gcd, period_out = output_rate_hz / gcd;
  uint64_t wanted = chunk_frames / sub_chunks;
  uint64_t periods = std::max<uint64_t>(1, (wanted + period_in - 1) / period_in);
  uint64_t block_in = periods * period_in, block_out = periods * period_out;
  if (block_in > kMaxResampleFftFrames || block_out > kMaxResampleFftFrames)
    return failf("unsupported conversion from {} Hz to {} Hz: its blocks of {} and {} frames are too large",
                 input_rate_hz, output_rate_hz, block_in, block_out);

  auto s = std::make_unique<State>();
  s->input_rate = input_rate_hz;
  s->output_rate = output_rate_hz;
  s->chunk = chunk_frames;
  s->channels = channels;
  s->block_in = block_in;
  s->block_out = block_out;
  s->bins = block_in < block_out ? block_in + 1 : block_out;
  s->pending.assign(channels, std::vector<float>(block_in - 1 + chunk_frames));
  s->overlap.assign(channels, std::vector<float>(block_out));
  s->time_in = fftw_buffer<float>(2 * block_in);
  s->spectrum_in = fftw_buffer<fftwf_complex>(block_in + 1);
  s->spectrum_out = fftw_buffer<fftwf_complex>(block_out + 1);
  s->time_out = fftw_buffer<float>(2 * block_out);
  {
    std::lock_guard lock(fftw_planner_mutex());
    s->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * block_in), s->time_in.get(), s->spectrum_in.get(),
                                       FFTW_ESTIMATE);
    s->inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * block_out), s->spectrum_out.get(), s->time_out.get(),
                                       FFTW_ESTIMATE);
  }
  if (!s->forward || !s->inverse) return fail("could not plan the converter's transforms");

  // The low-pass filter: a Blackman-Harris windowed sinc of 2 * centre + 1 taps, at most block_in + 1,
  // so a block convolved with it still fits the transform of 2 * block_in frames without wrapping.
  // Its cut-off sits half a transition band below the lower Nyquist frequency, so that frequency is
  // already fully attenuated (no aliasing when going down, no images when going up).
  size_t centre = block_in / 2;
  size_t taps = 2 * centre + 1;
  double nyquist = std::min(input_rate_hz, output_rate_hz) / 2.0;
  double cutoff_hz = nyquist - kHalfTransitionBins * input_rate_hz / static_cast<double>(taps);
  cutoff_hz = std::max(cutoff_hz, nyquist / 2);  // very short blocks: a gentler filter rather than none
  double fc = cutoff_hz / input_rate_hz;        // cycles per input sample
  std::vector<double> h(taps);
  double sum = 0;
  for (size_t n = 0; n < taps; ++n) {
    double t = static_cast<double>(n) - static_cast<double>(centre);
    double sinc = t == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    h[n] = sinc * blackman_harris((static_cast<double>(n) + 1) / (static_cast<double>(taps) + 1));
    sum += h[n];
  }
  // Unit gain at DC, and the 1 / (2 * block_in) of the unnormalised forward and inverse transforms.
  double scale = 1.0 / (sum * 2.0 * static_cast<double>(block_in));
  std::fill(s->time_in.get(), s->time_in.get() + 2 * block_in, 0.0f);
  for (size_t n = 0; n < taps; ++n) s->time_in[n] = static_cast<float>(h[n] * scale);
  fftwf_execute_dft_r2c(s->forward, s->time_in.get(), s->spectrum_in.get());
  auto* spectrum = reinterpret_cast<std::complex<float>*>(s->spectrum_in.get());
  s->filter.assign(spectrum, spectrum + s->bins);
  s->delay = static_cast<double>(centre) * output_rate_hz / input_rate_hz;
  return ChunkResampler(std::move(s));
}

size_t ChunkResampler::chunk_frames() const { return state_->chunk; }
size_t ChunkResampler::channels() const { return state_->channels; }
size_t ChunkResampler::max_output_frames() const {
  return (state_->block_in - 1 + state_->chunk) / state_->block_in * state_->block_out;
}
double ChunkResampler::output_delay() const { return state_->delay; }

Result<size_t> ChunkResampler::process(std::span<const float* const> input, std::span<float* const> output) {
  State& s = *state_;
  if (input.size() != s.channels || output.size() != s.channels)
    return failf("expected {} channels, got {} in and {} out", s.channels, input.size(), output.size());
  for (size_t c = 0; c < s.channels; ++c)
    std::memcpy(s.pending[c].data() + s.saved, input[c], s.chunk * sizeof(float));
  size_t total = s.saved + s.chunk;
  size_t blocks = total / s.block_in;
  for (size_t c = 0; c < s.channels; ++c) {
    float* pending = s.pending[c].data();
    for (size_t b = 0; b < blocks; ++b)
      s.convert_block(pending + b * s.block_in, output[c] + b * s.block_out, s.overlap[c].data());
    std::memmove(pending, pending + blocks * s.block_in, (total - blocks * s.block_in) * sizeof(float));
  }
  s.saved = total - blocks * s.block_in;
  return blocks * s.block_out;
}

void ChunkResampler::reset() {
  State& s = *state_;
  s.saved = 0;
  for (auto& o : s.overlap) std::fill(o.begin(), o.end(), 0.0f);
}

size_t import_chunk_frames(uint32_t input_rate_hz) {
  return std::max<size_t>(input_rate_hz / kImportChunksPerSecond, kMinImportChunkFrames);
}

Result<std::vector<std::vector<float>>> resample_channels(const std::vector<std::vector<float>>& channels,
                                                          uint32_t input_rate_hz, uint32_t output_rate_hz) {
  if (channels.empty()) return fail("no audio channels");
  size_t len = channels.front().size();
  for (const auto& c : channels)
    if (c.size() != len) return fail("channel lengths differ");
  if (input_rate_hz == output_rate_hz) return channels;

  size_t chunk = import_chunk_frames(input_rate_hz);
  auto converter = ChunkResampler::create(input_rate_hz, output_rate_hz, chunk, 1, channels.size());
  if (!converter) return tl::unexpected(converter.error());
  // floor(len * out / in) without overflow: len = q * in + r.
  size_t out_len = len / input_rate_hz * output_rate_hz + len % input_rate_hz * output_rate_hz / input_rate_hz;

  size_t nch = channels.size();
  size_t room = converter->max_output_frames();
  std::vector<std::vector<float>> in_buf(nch, std::vector<float>(chunk));
  std::vector<std::vector<float>> out(nch);
  for (auto& o : out) o.resize(out_len + room);
  std::vector<const float*> in_ptrs(nch);
  std::vector<float*> out_ptrs(nch);
  for (size_t c = 0; c < nch; ++c) in_ptrs[c] = in_buf[c].data();

  // Chunks beyond the end of the input are silence; they run until the converter has given every
  // output frame the length calls for (blocks longer than a chunk otherwise hold back the tail).
  size_t produced = 0;
  for (size_t pos = 0; pos < len || produced < out_len; pos += chunk) {
    size_t take = pos < len ? std::min(chunk, len - pos) : 0;
    for (size_t c = 0; c < nch; ++c) {
      if (take) std::copy_n(channels[c].data() + pos, take, in_buf[c].data());
      std::fill(in_buf[c].begin() + static_cast<ptrdiff_t>(take), in_buf[c].end(), 0.0f);
      out_ptrs[c] = out[c].data() + produced;
    }
    if (produced + room > out[0].size())
      for (size_t c = 0; c < nch; ++c) {
        out[c].resize(produced + room);
        out_ptrs[c] = out[c].data() + produced;
      }
    auto n = converter->process(in_ptrs, out_ptrs);
    if (!n) return tl::unexpected(n.error());
    produced += *n;
  }
  for (auto& o : out) o.resize(out_len);
  return out;
}

}  // namespace nv
