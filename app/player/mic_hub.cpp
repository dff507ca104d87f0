// The microphone listener's thread, its channel and the input stream's callbacks.
#include "app/player/mic_hub.h"

#include <atomic>

#include "app/events.h"
#include "core/log.h"
#include "transcribe/streaming.h"

namespace nv::app {

// Turns microphone audio into key presses on the player. The device's thread mixes and converts
// the samples and puts them as chunks into a channel, which also carries on/off requests and
// stream errors. One listener thread takes these messages in order and alone owns the open stream
// and the model, so neither needs a lock. It publishes each outcome as a MicStatus under a mutex
// and then announces the change, after which status() shows it to other threads. The model is
// loaded at the first switch-on and kept for later ones.
nlohmann::ordered_json to_json(const MicStatus& s) {
  nlohmann::ordered_json j;
  j["on"] = s.on;
  j["device"] = s.device ? nlohmann::ordered_json(*s.device) : nlohmann::ordered_json(nullptr);
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

namespace mic {

void Channel::send(Message m) {
  {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<Chunk>(m)) {
      if (chunks_ >= kMicMaxQueuedChunks) {
        // The oldest chunk need not be at the front, as a SetOn or StreamError may stand before
        // it. The search finds one because chunks_ equals the number of chunks in the queue. With
        // 256 queued, a new chunk takes the count to 255 and back to 256.
        auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Message& q) { return std::holds_alternative<Chunk>(q); });
        queue_.erase(oldest);
        chunks_ -= 1;
        dropped_ += 1;
      }
      chunks_ += 1;
    }
    queue_.push_back(std::move(m));
  }
  ready_.notify_one();
}

Message Channel::receive() {
  std::unique_lock lock(mutex_);
  // The condition covers wake-ups without a message and messages that were sent before the wait
  // began.
  ready_.wait(lock, [&] { return !queue_.empty(); });
  Message m = std::move(queue_.front());
  queue_.pop_front();
  // Keeps chunks_ in step with the queue; otherwise send() would reach its limit too early and
  // look for a chunk that is not there.
  if (std::holds_alternative<Chunk>(m)) chunks_ -= 1;
  return m;
}

size_t Channel::dropped_chunks() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace mic

MicConverter::MicConverter(uint32_t channels, ChunkResampler resampler)
    : channels_(channels), resampler_(std::move(resampler)) {
  pending_.reserve(2048);
  // Sized once for the largest output of a block, so process() can write each block into the same
  // buffer.
  block_out_.resize(resampler_.max_output_frames());
}

Result<MicConverter> MicConverter::create(uint32_t channels, uint32_t rate_hz) {
  // push() steps through the samples by the channel count, so with 0 its loop would never end.
  if (channels == 0) return fail("an input of 0 channels");
  // Four sub-chunks: the converter's blocks are as short as its rate period allows (441 frames, 10 ms,
  // from 44.1 kHz), and so is its filter, whose delay is half a block: 5 ms rather than 10 ms with two.
  auto resampler = ChunkResampler::create(rate_hz, kStreamingRateHz, kMicBlockFrames, 4, 1);
  if (!resampler) return tl::unexpected(resampler.error());
  return MicConverter(channels, std::move(*resampler));
}

// Averages each frame's channels into one sample and converts whole blocks, keeping the rest for
// the next call. For example, 3000 stereo floats are 1500 mono samples: 1024 are converted and 476
// wait in pending_.
std::vector<float> MicConverter::push(std::span<const float> interleaved) {
  // A trailing incomplete frame is still divided by the full channel count.
  for (size_t i = 0; i < interleaved.size(); i += channels_) {
    float sum = 0.0f;
    for (size_t c = i; c < std::min(interleaved.size(), i + channels_); ++c) sum += interleaved[c];
    pending_.push_back(sum / static_cast<float>(channels_));
  }
  std::vector<float> out;
  size_t used = 0;
  while (pending_.size() - used >= kMicBlockFrames) {
    const float* in = pending_.data() + used;
    float* o = block_out_.data();
    auto n = resampler_.process(std::span<const float* const>(&in, 1), std::span<float* const>(&o, 1));
    // Advances before the result is checked, so a block whose conversion fails is left out of the
    // output and the loop still ends.
    used += kMicBlockFrames;
    if (n) out.insert(out.end(), block_out_.begin(), block_out_.begin() + static_cast<ptrdiff_t>(*n));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
  return out;
}

// Owned jointly by the hub, the listener and the stream's callbacks, so a late callback still
// finds the channel. The mutex guards only the status; the channel has its own.
struct MicHub::Shared {
  mic::Channel channel;
  mutable std::mutex status_mutex;
  MicStatus status;
};

namespace {

// One input stream's callback state: the converter and the first-error flag.
struct InputState {
  MicConverter converter;
  std::shared_ptr<MicHub::Shared> shared;
  std::atomic<bool> failed{false};  // a stream reports its first error only

  // Runs on the audio device's thread: mixing, conversion and one non-blocking send.
  void on_samples(std::span<const float> interleaved) {
    std::vector<float> out = converter.push(interleaved);
    if (!out.empty()) shared->channel.send(mic::Chunk{std::move(out)});
  }

  // Runs on the device layer's error thread. A failing server can report the same error in a loop:
  // only the first reaches the listener, which closes the stream.
  void on_error(const std::string& text) {
    if (failed.exchange(true)) return;
    shared->channel.send(mic::StreamError{text});
  }
};

// State of the "mic" thread. A non-null stream_ means the microphone is on; model_ may outlast
// many streams.
class MicListener {
 public:
  MicListener(AppHandle& app, std::shared_ptr<player::Player> player, std::filesystem::path models_dir,
              std::shared_ptr<MicDevices> devices, std::shared_ptr<MicHub::Shared> shared)
      : app_(app),
        player_(std::move(player)),
        models_dir_(std::move(models_dir)),
        devices_(std::move(devices)),
        shared_(std::move(shared)) {}

  void run() {
    for (;;) {
      mic::Message m = shared_->channel.receive();
      if (auto* s = std::get_if<mic::SetOn>(&m)) {
        if (!s->on) {
          // Switching off also clears an earlier error from the status.
          set_idle(std::nullopt);
        } else if (!stream_) {
          if (auto started = start(); !started) {
            const std::string text = error_text(started.error());
            log::warn(kMicLogTarget, "mic: {}", text);
            set_idle(text);
          }
        }
      } else if (auto* c = std::get_if<mic::Chunk>(&m)) {
        // Closing a stream does not empty the channel, so chunks queued before the close can still
        // arrive while the microphone is off and are skipped here.
        if (!model_ || !stream_) continue;
        auto events = streaming_step(*model_, c->samples);
        if (!events) {
          // A model error ends listening: the stream closes and the error text shows in the status
          // until the next change.
          set_idle(events.error().display());
          continue;
        }
        for (const NoteEvent& e : *events) {
          // Only onsets press keys; other note events are ignored.
          if (e.kind == NoteEvent::Onset && player_) player_->mic_press(e.note);
        }
      } else if (auto* e = std::get_if<mic::StreamError>(&m)) {
        log::warn(kMicLogTarget, "mic: {}", e->text);
        set_idle(e->text);
      }
    }
  }

 private:
  // Loads the model before opening the device, so no audio piles up in the channel during the
  // load. If a later step fails, the model stays loaded for the next try and the caller sets the
  // idle status.
  Status start() {
    if (!model_) {
      auto loaded = StreamingModel::load(models_dir_ / kStreamingModelFile);
      if (!loaded) return fail(loaded.error().display());
      model_ = std::make_unique<StreamingModel>(std::move(*loaded));
    }
    auto config = devices_->default_input();
    if (!config) return tl::unexpected(config.error());
    auto converter = MicConverter::create(config->channels, config->rate_hz);
    if (!converter) return tl::unexpected(converter.error());
    // Both callbacks share this state, so it lives as long as the stream layer holds either of
    // them. Each stream gets a new one, with an empty converter and a cleared error flag.
    auto input = std::make_shared<InputState>(std::move(*converter), shared_);
    auto stream = devices_->open(
        *config, [input](std::span<const float> s) { input->on_samples(s); },
        [input](const std::string& text) { input->on_error(text); });
    if (!stream) return tl::unexpected(stream.error());
    stream_ = std::move(*stream);
    log::info(kMicLogTarget, "mic: listening to {}", config->name);
    {
      // The lock ends before the change is announced, so whoever reacts by reading the status does
      // not wait on this thread.
      std::lock_guard lock(shared_->status_mutex);
      shared_->status = MicStatus{true, config->name, std::nullopt};
    }
    invalidate(app_.events(), {Domain::Mic});
    return {};
  }

  void set_idle(std::optional<std::string> error) {
    // The stream goes first so that it delivers no more samples. The model is only reset, not
    // freed, which spares the next start the load.
    stream_.reset();
    if (model_) model_->reset();
    {
      std::lock_guard lock(shared_->status_mutex);
      shared_->status = MicStatus{false, std::nullopt, std::move(error)};
    }
    invalidate(app_.events(), {Domain::Mic});
  }

  // Held by reference: the handle must outlive the listener, whose run() never returns.
  AppHandle& app_;
  std::shared_ptr<player::Player> player_;
  std::filesystem::path models_dir_;
  std::shared_ptr<MicDevices> devices_;
  std::shared_ptr<MicHub::Shared> shared_;
  std::unique_ptr<MicStream> stream_;
  std::unique_ptr<StreamingModel> model_;
};

}  // namespace

std::shared_ptr<MicHub> MicHub::start(AppHandle& app, std::shared_ptr<player::Player> player,
                                      std::filesystem::path models_dir, std::shared_ptr<MicDevices> devices) {
  auto hub = std::make_shared<MicHub>();
  hub->shared_ = std::make_shared<Shared>();
  auto listener = std::make_shared<MicListener>(app, std::move(player), std::move(models_dir), std::move(devices),
                                                hub->shared_);
  try {
    // The lambda's copy of the pointer keeps the listener alive after start() returns, as nobody
    // joins the detached thread.
    std::thread([listener] {
      pthread_setname_np(pthread_self(), "mic");
      listener->run();
    }).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("spawn mic thread: ") + e.what());
  }
  return hub;
}

void MicHub::set(bool on) { shared_->channel.send(mic::SetOn{on}); }

MicStatus MicHub::status() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status;
}

}  // namespace nv::app
