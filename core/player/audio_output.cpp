// The "player" thread with the RtAudio output stream, and the "soundfont" thread.
#include "core/player/audio_output.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <rtaudio/RtAudio.h>

#include "core/log.h"
#include "core/player/render.h"

namespace nv::player {

namespace {

constexpr unsigned kFallbackRate = 48000;  // Hz, when the device names no preferred rate
constexpr std::size_t kErrorTextReserve = 256;
constexpr int kStreamPriority = 50;  // of the callback thread, when the system grants real-time scheduling
// PulseAudio's simple API buffers two seconds unless told otherwise; keys must sound at once.
constexpr const char* kPulseLatencyMs = "40";

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Real-time scheduling for the calling thread while it lives, where the system grants it. Threads the
// audio library starts meanwhile inherit it: PulseAudio's client thread, which takes the server's
// requests for more sound and wakes the callback thread, must not wait behind a busy machine's other
// work, or the device runs dry however fast the callback is.
class RealtimeWhileOpening {
 public:
  explicit RealtimeWhileOpening(bool wanted) {
    if (!wanted || pthread_getschedparam(pthread_self(), &policy_, &param_) != 0) return;
    sched_param rt{};
    rt.sched_priority = kStreamPriority;
    raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
  }
  ~RealtimeWhileOpening() {
    if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  RealtimeWhileOpening(const RealtimeWhileOpening&) = delete;
  RealtimeWhileOpening& operator=(const RealtimeWhileOpening&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool raised_ = false;
};

}  // namespace

// One open output stream with its render state. The render state is touched only by the stream's
// callback thread while the stream runs.
struct OutputStream {
  std::unique_ptr<RtAudio> audio;
  std::unique_ptr<RenderState> render;
  std::atomic<bool>* restart = nullptr;
  std::atomic<uint64_t>* underruns = nullptr;
  std::atomic<uint64_t>* callbacks = nullptr;
  std::atomic<uint64_t>* late_callbacks = nullptr;
  std::atomic<int64_t>* longest_gap_us = nullptr;
  // A callback later than this after the one before found the device's buffer empty.
  int64_t buffer_span_us = 0;
  int64_t last_callback_us = 0;  // callback thread only; 0 before the first
  // Set by the first error: the callback then stops the stream instead of rendering into a dead
  // connection again and again.
  std::atomic<bool> failed{false};
  std::string error_text;  // reserved; written once by the error callback
  uint32_t rate = 0;
  uint16_t channels = 0;

  ~OutputStream() {
    if (!audio) return;
    try {
      if (audio->isStreamRunning()) audio->abortStream();
      if (audio->isStreamOpen()) audio->closeStream();
    } catch (const RtAudioError&) {
    }
  }
};

namespace {

// RtAudio's error callback carries no context: it reaches the current stream through this slot,
// guarded by a small mutex that the callback only tries to take.
std::mutex g_error_mutex;
OutputStream* g_error_stream = nullptr;

void set_error_stream(OutputStream* s) {
  std::lock_guard lock(g_error_mutex);
  g_error_stream = s;
}

// Runs on a system thread (for PulseAudio, the stream's own callback thread): records the first error
// and asks for a rebuild; the "player" thread logs it. A running stream reports even a dead server as
// a warning, so every report but an underrun counts.
void output_error_callback(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::DEBUG_WARNING) return;
  std::unique_lock lock(g_error_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !g_error_stream) return;
  OutputStream& s = *g_error_stream;
  if (text.find("underrun") != std::string::npos) {
    s.underruns->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (s.failed.exchange(true)) return;
  s.error_text.assign(text, 0, std::min(text.size(), s.error_text.capacity()));
  s.restart->store(true);
}

int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// How much sound the device holds: PulseAudio's requested latency where it is told one, otherwise
// two of the stream's buffers.
int64_t buffer_span_us(RtAudio::Api api, unsigned buffer_frames, unsigned rate) {
  const char* latency = std::getenv("PULSE_LATENCY_MSEC");
  if (api == RtAudio::LINUX_PULSE && latency && std::atoi(latency) > 0) return int64_t{std::atoi(latency)} * 1000;
  return int64_t{2} * buffer_frames * 1'000'000 / std::max(rate, 1u);
}

// Audio thread.
int stream_callback(void* out, void*, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto& s = *static_cast<OutputStream*>(user);
  auto* buffer = static_cast<float*>(out);
  const std::size_t samples = std::size_t{frames} * std::max<uint16_t>(s.channels, 1);
  if (s.failed.load(std::memory_order_relaxed)) {
    std::fill(buffer, buffer + samples, 0.0f);
    return 2;  // abort: the "player" thread builds a new stream
  }
  if (status & RTAUDIO_OUTPUT_UNDERFLOW) s.underruns->fetch_add(1, std::memory_order_relaxed);
  s.callbacks->fetch_add(1, std::memory_order_relaxed);
  const int64_t now = monotonic_us();
  if (s.last_callback_us != 0) {
    const int64_t gap = now - s.last_callback_us;
    if (gap > s.buffer_span_us) s.late_callbacks->fetch_add(1, std::memory_order_relaxed);
    if (gap > s.longest_gap_us->load(std::memory_order_relaxed)) {
      s.longest_gap_us->store(gap, std::memory_order_relaxed);
    }
  }
  s.last_callback_us = now;
  render_callback(*s.render, buffer, samples);
  return 0;
}

// Opens and starts the default output of one API, or says why not.
// The counters and flag a stream reports into, set before the stream starts.
struct StreamLinks {
  std::atomic<bool>* restart;
  std::atomic<uint64_t>* underruns;
  std::atomic<uint64_t>* callbacks;
  std::atomic<uint64_t>* late_callbacks;
  std::atomic<int64_t>* longest_gap_us;
};

Result<std::unique_ptr<OutputStream>> open_output(RtAudio::Api api, Player& player, NoteReceiver& rx, bool realtime,
                                                  const StreamLinks& links) {
  auto s = std::make_unique<OutputStream>();
  s->restart = links.restart;
  s->underruns = links.underruns;
  s->callbacks = links.callbacks;
  s->late_callbacks = links.late_callbacks;
  s->longest_gap_us = links.longest_gap_us;
  s->error_text.reserve(kErrorTextReserve);
  RtAudio::DeviceInfo info;
  unsigned device = 0;
  try {
    s->audio = std::make_unique<RtAudio>(api);
    s->audio->showWarnings(false);
    if (s->audio->getDeviceCount() == 0) return fail("no output device");
    device = s->audio->getDefaultOutputDevice();
    info = s->audio->getDeviceInfo(device);
  } catch (const RtAudioError& e) {
    return tl::unexpected(Error(e.getMessage()).context("output config"));
  }
  if (!info.probed || info.outputChannels == 0) return fail("no output device");
  s->rate = info.preferredSampleRate ? info.preferredSampleRate : kFallbackRate;
  s->channels = static_cast<uint16_t>(std::min(info.outputChannels, 64u));
  RtAudio::StreamParameters params;
  params.deviceId = device;
  params.nChannels = s->channels;
  RtAudio::StreamOptions options;
  options.streamName = "norvane";
  if (realtime) {
    options.flags |= RTAUDIO_SCHEDULE_REALTIME;
    options.priority = kStreamPriority;
  }
  unsigned buffer_frames = kOutputBufferFrames;
  s->render = std::make_unique<RenderState>(player.shared(), player.sound_bank(), std::move(rx), s->rate, s->channels);
  try {
    RealtimeWhileOpening raised(realtime);
    s->audio->openStream(&params, nullptr, RTAUDIO_FLOAT32, s->rate, &buffer_frames, &stream_callback, s.get(),
                         &options, &output_error_callback);
  } catch (const RtAudioError& e) {
    rx = std::move(s->render->note_rx);
    return tl::unexpected(Error(e.getMessage()).context("build output stream"));
  }
  if (!s->audio->isStreamOpen()) {
    rx = std::move(s->render->note_rx);
    return tl::unexpected(Error("the stream did not open").context("build output stream"));
  }
  s->buffer_span_us = buffer_span_us(api, buffer_frames, s->rate);
  set_error_stream(s.get());
  try {
    s->audio->startStream();
  } catch (const RtAudioError& e) {
    set_error_stream(nullptr);
    rx = std::move(s->render->note_rx);
    return tl::unexpected(Error(e.getMessage()).context("start output stream"));
  }
  return s;
}

}  // namespace

PlayerThreads::PlayerThreads(std::shared_ptr<Player> player, std::optional<std::filesystem::path> soundfont_dir,
                             SoundBankStart start)
    : player_(std::move(player)) {
  setenv("PULSE_LATENCY_MSEC", kPulseLatencyMs, 0);
  std::shared_ptr<SoundBankSlot> slot = player_->sound_bank();
  if (soundfont_dir) {
    soundfont_thread_ = std::thread([this, slot, dir = std::move(*soundfont_dir), start] {
      name_thread("soundfont");
      if (start.when_asked) {
        std::unique_lock lock(stop_mutex_);
        stop_cv_.wait_for(lock, start.latest, [this] { return stop_ || bank_asked_; });
        if (stop_) {
          soundfont_done_ = true;
          return;
        }
      }
      load_soundfont(dir, *slot);
      soundfont_done_ = true;
    });
  } else {
    soundfont_done_ = true;
  }
  player_thread_ = std::thread([this] {
    name_thread("player");
    player_loop();
  });
}

PlayerThreads::~PlayerThreads() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (player_thread_.joinable()) player_thread_.join();
  if (soundfont_thread_.joinable()) soundfont_thread_.join();
}

OutputStatus PlayerThreads::status() const {
  OutputStatus st;
  {
    std::lock_guard lock(output_mutex_);
    if (output_ && !output_->failed) {
      st.running = true;
      st.sample_rate = output_->rate;
      st.channels = output_->channels;
      st.lock_misses = output_->render->lock_misses.load(std::memory_order_relaxed);
    }
  }
  st.streams_built = streams_built_;
  st.underruns = underruns_;
  st.callbacks = callbacks_;
  st.late_callbacks = late_callbacks_;
  st.longest_gap = std::chrono::microseconds(longest_gap_us_.load());
  return st;
}

void PlayerThreads::load_sound_bank_now() {
  {
    std::lock_guard lock(stop_mutex_);
    if (std::exchange(bank_asked_, true)) return;
  }
  stop_cv_.notify_all();
}

bool PlayerThreads::sound_bank_ready() const { return player_->sound_bank()->get() != nullptr; }

void PlayerThreads::close_output() {
  std::unique_ptr<OutputStream> old;
  {
    std::lock_guard lock(output_mutex_);
    old = std::move(output_);
  }
  set_error_stream(nullptr);
  old.reset();  // stops the stream and waits for its callback thread
}

bool PlayerThreads::build_output() {
  NoteChannel channel = NoteChannel::make();
  Result<std::unique_ptr<OutputStream>> first = fail("no output device");
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  bool tried = false;
  for (RtAudio::Api api : {RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA, RtAudio::UNIX_JACK}) {
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) continue;
    // A real-time callback thread first; where the system refuses one, a normal thread.
    const StreamLinks links{&player_->restart_flag(), &underruns_, &callbacks_, &late_callbacks_, &longest_gap_us_};
    auto opened = open_output(api, *player_, channel.receiver, true, links);
    if (!opened) opened = open_output(api, *player_, channel.receiver, false, links);
    if (opened) {
      OutputStream& s = **opened;
      log::info(kLogTarget, "audio output at {} Hz, {} ch", s.rate, s.channels);
      {
        std::lock_guard lock(output_mutex_);
        output_ = std::move(*opened);
      }
      streams_built_ += 1;
      player_->set_note_sender(std::move(channel.sender));
      return true;
    }
    if (!tried) first = std::move(opened);
    tried = true;
  }
  last_error_ = error_text(first.error());
  return false;
}

void PlayerThreads::player_loop() {
  uint64_t last_version = UINT64_MAX;
  auto retry_interval = kFirstRetryInterval;
  auto retry_at = Clock::now();
  bool outage = false;  // a failed build was logged and no stream has run since
  SnapshotBuffer snap;
  while (true) {
    bool rebuild = player_->restart_flag().exchange(false);
    if (!rebuild && outage && Clock::now() >= retry_at) rebuild = true;
    if (rebuild) {
      {
        std::unique_lock lock(output_mutex_);
        if (output_ && output_->failed) {
          const std::string text = output_->error_text;
          lock.unlock();
          log::warn(kLogTarget, "output stream error: {}", text);
          close_output();
        }
      }
      if (build_output()) {
        outage = false;
        retry_interval = kFirstRetryInterval;
      } else {
        if (!outage) log::error(kLogTarget, "audio output: {}", last_error_);
        outage = true;
        retry_at = Clock::now() + retry_interval;
        retry_interval = std::min(retry_interval * 2, kMaxRetryInterval);
      }
    }

    {
      // Recordings the callback let go of are freed here, off the audio thread.
      std::lock_guard lock(output_mutex_);
      if (output_) output_->render->retired.drain();
    }

    bool playing = false;
    uint64_t version = 0;
    {
      auto cell = player_->shared();
      std::lock_guard lock(cell->mutex);
      playing = cell->state.playing;
      version = cell->state.version;
      cell->state.snapshot_into(snap);
    }
    if (version != last_version || playing) {
      player_->publish(snap.take());
      snap = SnapshotBuffer();
      last_version = version;
    }

    std::unique_lock lock(stop_mutex_);
    if (stop_cv_.wait_for(lock, kPublishInterval, [this] { return stop_; })) break;
  }
  close_output();
}

}  // namespace nv::player
