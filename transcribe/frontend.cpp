// Spectral front end: per-segment normalisation, six windowed power spectra per frame averaged over
// the channels, the sparse filterbank and log scaling.
#include "transcribe/frontend.h"

#include <cmath>
#include <stdexcept>

#include <fftw3.h>

#include "core/fftw_planner.h"
#include "core/panic.h"

namespace nv {

namespace {

// Turns stretches of multi-channel audio into blocks of normalised log filterbank energies and
// passes them from one thread to another. prepare_front_end checks the model's tables and gathers
// windows, sparse filterbank and FFT plan into one object, which front_end_worker owns while it
// runs compute_features for each start. The blocks travel through FeatureChannel, a one-slot queue
// whose mutex and condition variable serve both sides. Closing either side wakes the other, so
// neither waits for a partner that has left.
constexpr int64_t kFirstFrameOffset = -2048;  // frame j starts at sample j x 1024 - 2048 of the window
constexpr double kVarianceEpsilon = 1e-8;     // added to the standard deviation
constexpr float kLogFloor = 1e-5f;
constexpr float kLogOffset = 11.512925f;      // -ln(1e-5): an energy of 0 maps to exactly 0
}  // namespace

// FFTW's planner is not thread-safe, so the plan is made under the shared lock. A constructor that
// fails gets no destructor call, hence release() before both failure exits.
FftPlan::FftPlan() {
  std::lock_guard lock(fftw_planner_mutex());
  in_ = fftwf_alloc_real(kFrameLengthSamples);
  out_ = reinterpret_cast<float*>(fftwf_alloc_complex(kFftBins));
  if (!in_ || !out_) {
    release();
    throw std::bad_alloc();
  }
  plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(kFrameLengthSamples), in_, reinterpret_cast<fftwf_complex*>(out_),
                                FFTW_ESTIMATE);
  if (!plan_) {
    release();
    panic("FFTW could not plan the frame transform");
  }
}

FftPlan::~FftPlan() {
  if (in_ || out_ || plan_) {
    std::lock_guard lock(fftw_planner_mutex());
    release();
  }
}

// Takes no lock itself: callers already hold the planner lock. Nulling the pointers lets it run
// twice.
void FftPlan::release() {
  if (plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  if (in_) fftwf_free(in_);
  if (out_) fftwf_free(out_);
  plan_ = nullptr;
  in_ = out_ = nullptr;
}

// A plan is bound to the buffer addresses it was made for, so all three pointers move together.
// The emptied source then skips lock and release in its destructor.
FftPlan::FftPlan(FftPlan&& o) noexcept : in_(o.in_), out_(o.out_), plan_(o.plan_) { o.in_ = o.out_ = nullptr, o.plan_ = nullptr; }

FftPlan& FftPlan::operator=(FftPlan&& o) noexcept {
  if (this != &o) {
    if (in_ || out_ || plan_) {
      std::lock_guard lock(fftw_planner_mutex());
      release();
    }
    in_ = o.in_, out_ = o.out_, plan_ = o.plan_;
    o.in_ = o.out_ = nullptr, o.plan_ = nullptr;
  }
  return *this;
}

void FftPlan::execute() {
  if (!plan_) panic("frame transform run without its plan");
  fftwf_execute(static_cast<fftwf_plan>(plan_));
}

SparseFilterbank sparse_filterbank(std::span<const float> mel_fbank) {
  SparseFilterbank fb;
  fb.row_start.reserve(kFftBins + 1);
  for (size_t b = 0; b < kFftBins; ++b) {
    // Bin b owns the entries from row_start[b] up to row_start[b + 1]. If the first three bins
    // have 0, 2 and 1 nonzero weights, the offsets begin 0, 0, 2, 3: an empty row is two equal
    // offsets.
    fb.row_start.push_back(static_cast<uint32_t>(fb.band.size()));
    for (size_t m = 0; m < kMelBands; ++m) {
      size_t i = b * kMelBands + m;
      if (i >= mel_fbank.size()) break;
      float w = mel_fbank[i];
      if (w != 0.0f) {
        fb.band.push_back(static_cast<uint16_t>(m));
        fb.weight.push_back(w);
      }
    }
  }
  fb.row_start.push_back(static_cast<uint32_t>(fb.band.size()));
  return fb;
}

TranscribeResult<FrontEndTools> prepare_front_end(const Transcriber& transcriber) {
  if (transcriber.windows.size() < kWindowValues) {
    return transcribe_fail(TranscribeErrorKind::InvalidInput,
                           fmt::format("analysis windows hold {} values, need {}", transcriber.windows.size(), kWindowValues));
  }
  if (transcriber.mel_fbank.size() < kMelFbankValues) {
    return transcribe_fail(TranscribeErrorKind::InvalidInput,
                           fmt::format("mel filterbank holds {} values, needs {}", transcriber.mel_fbank.size(), kMelFbankValues));
  }
  FrontEndTools tools;
  tools.windows.assign(transcriber.windows.begin(), transcriber.windows.begin() + kWindowValues);
  tools.filterbank = sparse_filterbank(transcriber.mel_fbank);
  return tools;
}

std::vector<float> compute_features(FrontEndTools& tools, std::span<const std::vector<float>> channels, uint64_t n,
                                    uint64_t start) {
  const size_t C = channels.size();
  const size_t frames = tools.frames;
  const int64_t W = static_cast<int64_t>(kSegmentWindowSamples);
  std::vector<float> block(frames * kFeaturesPerFrame, 0.0f);
  // With no channels the divisions by C and N below would be by zero.
  if (C == 0) return block;

  // 1. The window of each channel: 8 s before the start to 8 s after, zero outside the audio.
  std::vector<std::vector<float>> win(C, std::vector<float>(kSegmentWindowSamples, 0.0f));
  // Signed, because it is negative for early segments: at start 0 it is -352800 (8 s at 44100 Hz),
  // so k0 becomes 352800 and the first half of the window stays zero.
  const int64_t first = static_cast<int64_t>(start) - static_cast<int64_t>(kSegmentLeadSamples);
  for (size_t c = 0; c < C; ++c) {
    const std::vector<float>& x = channels[c];
    const int64_t avail = static_cast<int64_t>(std::min<uint64_t>(n, x.size()));
    int64_t k0 = std::max<int64_t>(0, -first);
    int64_t k1 = std::min<int64_t>(W, avail - first);
    for (int64_t k = k0; k < k1; ++k) win[c][static_cast<size_t>(k)] = x[static_cast<size_t>(first + k)];
  }

  // 2. Mean and scale over every sample of every frame (a sample counts once per frame holding it).
  double sum = 0.0, sumsq = 0.0;
  for (size_t c = 0; c < C; ++c) {
    for (size_t j = 0; j < frames; ++j) {
      int64_t base = static_cast<int64_t>(j * kFrameHopSamples) + kFirstFrameOffset;
      // Samples outside the window are zero and add nothing to the sums, so they are skipped.
      // Frame 0 has base -2048 and begins at l = 2048.
      int64_t l0 = std::max<int64_t>(0, -base);
      int64_t l1 = std::min<int64_t>(static_cast<int64_t>(kFrameLengthSamples), W - base);
      for (int64_t l = l0; l < l1; ++l) {
        double v = win[c][static_cast<size_t>(base + l)];
        sum += v;
        sumsq += v * v;
      }
    }
  }
  // Counts the skipped zeros too, since step 3 feeds them to the transform. One mean and one scale
  // serve all channels, which keeps their relative levels.
  const double N = static_cast<double>(C * frames * kFrameLengthSamples);
  const double mean_d = sum / N;
  // Rounding could push the variance slightly below zero, where the square root would give NaN.
  const double var = std::max((sumsq - sum * (sum / N)) / (N - 1.0), 0.0);
  const float mean = static_cast<float>(mean_d);
  const float inv = static_cast<float>(1.0 / (std::sqrt(var) + kVarianceEpsilon));

  // 3. Per frame: power spectra averaged over the channels, filterbank, log scaling.
  std::vector<float> power(kAnalysisWindows * kFftBins);
  std::vector<float> mel(kAnalysisWindows * kMelBands);
  std::vector<float> norm(kFrameLengthSamples);
  const float channel_share = 1.0f / static_cast<float>(C);
  const float fft_scale = 1.0f / static_cast<float>(kFrameLengthSamples);
  float* in = tools.fft.input();
  const float* out = tools.fft.output();
  const SparseFilterbank& fb = tools.filterbank;
  for (size_t j = 0; j < frames; ++j) {
    std::fill(power.begin(), power.end(), 0.0f);
    const int64_t base = static_cast<int64_t>(j * kFrameHopSamples) + kFirstFrameOffset;
    for (size_t c = 0; c < C; ++c) {
      for (size_t l = 0; l < kFrameLengthSamples; ++l) {
        int64_t i = base + static_cast<int64_t>(l);
        // Padding is normalised like audio, so it becomes -mean * inv and not 0.
        float f = (i >= 0 && i < W) ? win[c][static_cast<size_t>(i)] : 0.0f;
        norm[l] = (f - mean) * inv;
      }
      for (size_t w = 0; w < kAnalysisWindows; ++w) {
        const float* window = tools.windows.data() + w * kFrameLengthSamples;
        for (size_t l = 0; l < kFrameLengthSamples; ++l) in[l] = norm[l] * window[l];
        tools.fft.execute();
        float* p = power.data() + w * kFftBins;
        for (size_t b = 0; b < kFftBins; ++b) {
          float re = out[2 * b], im = out[2 * b + 1];
          p[b] += channel_share * (re * re + im * im) * fft_scale;
        }
      }
    }
    std::fill(mel.begin(), mel.end(), 0.0f);
    for (size_t w = 0; w < kAnalysisWindows; ++w) {
      const float* p = power.data() + w * kFftBins;
      float* m = mel.data() + w * kMelBands;
      for (size_t b = 0; b < kFftBins; ++b) {
        const float pb = p[b];
        for (uint32_t k = fb.row_start[b]; k < fb.row_start[b + 1]; ++k) m[fb.band[k]] += pb * fb.weight[k];
      }
    }
    float* feat = block.data() + j * kFeaturesPerFrame;
    for (size_t m = 0; m < kMelBands; ++m) {
      for (size_t w = 0; w < kAnalysisWindows; ++w) {
        // mel is ordered window by band, the block band by window: with six windows, band 2 of
        // window 3 lands at 2 * 6 + 3 = 15. An energy of 1 maps to about 1.
        feat[m * kAnalysisWindows + w] = (std::log(mel[w * kMelBands + m] + kLogFloor) + kLogOffset) / kLogOffset;
      }
    }
  }
  return block;
}

bool FeatureChannel::send(std::vector<float> block) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !slot_ || receiver_closed_; });
  // Tested before storing: the closing receiver has already emptied the slot, and a block put
  // there now would find no reader.
  if (receiver_closed_) return false;
  slot_ = std::move(block);
  changed_.notify_all();
  return true;
}

std::optional<std::vector<float>> FeatureChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot_.has_value() || sender_closed_; });
  // The slot decides, not the closed flag, so a block sent just before the sender closed is still
  // delivered.
  if (!slot_) return std::nullopt;
  std::optional<std::vector<float>> block = std::move(slot_);
  // A moved-from optional still counts as holding a value; without the reset, send() would keep
  // seeing a full slot.
  slot_.reset();
  changed_.notify_all();
  return block;
}

void FeatureChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  changed_.notify_all();
}

void FeatureChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  slot_.reset();
  changed_.notify_all();
}

void front_end_worker(std::span<const std::vector<float>> channels, std::span<const uint64_t> starts, uint64_t n,
                      FeatureChannel& channel, FrontEndTools tools) {
  // Closes the sending side on every way out, an exception from compute_features included, so that
  // receive() does not wait for a block that will never come.
  struct CloseOnExit {
    FeatureChannel& ch;
    ~CloseOnExit() { ch.close_sender(); }
  } closer{channel};
  for (uint64_t s : starts) {
    if (!channel.send(compute_features(tools, channels, n, s))) return;
  }
}

}  // namespace nv
