// The system's audio inputs through RtAudio: PulseAudio first, then ALSA and JACK.
#include <algorithm>
#include <mutex>

#include <rtaudio/RtAudio.h>

#include "app/player/mic_hub.h"

namespace nv::app {

namespace {

// RtAudio's error callback carries no context; the open input stream's handler sits in this slot.
std::mutex g_error_mutex;
// Guarded by g_error_mutex and meant for one open stream at a time: open() fills it and the
// stream's destructor empties it.
MicErrorFn g_on_error;

// Debug warnings are dropped; other types, plain warnings included, go to the handler. The handler
// is copied under the lock and called after it is released, so it can take its time without
// blocking open() or a closing stream.
void input_error_callback(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::DEBUG_WARNING) return;
  MicErrorFn handler;
  {
    std::lock_guard lock(g_error_mutex);
    handler = g_on_error;
  }
  if (handler) handler(text);
}

// Runs on the device's thread.
int input_callback(void*, void* in, unsigned int frames, double, RtAudioStreamStatus, void* user) {
  // The user pointer is the pair owned by RtMicStream: the sample handler and the channel count.
  // RtAudio counts frames, so 1024 frames of 2 channels become a span of 2048 floats.
  auto* s = static_cast<std::pair<MicSamplesFn, uint32_t>*>(user);
  if (in) s->first(std::span<const float>(static_cast<const float*>(in), size_t{frames} * s->second));
  // Zero tells RtAudio to keep the stream running.
  return 0;
}

class RtMicStream final : public MicStream {
 public:
  std::unique_ptr<RtAudio> audio;
  // Kept on the heap because openStream gets its raw address, which must stay the same until the
  // stream is closed.
  std::unique_ptr<std::pair<MicSamplesFn, uint32_t>> callback;
  ~RtMicStream() override {
    try {
      // Closing comes first, while the callback pair still exists, and without holding
      // g_error_mutex, since an error reported during the close takes that lock. An exception must
      // not leave the destructor.
      if (audio && audio->isStreamOpen()) audio->closeStream();
    } catch (const RtAudioError&) {
    }
    std::lock_guard lock(g_error_mutex);
    g_on_error = nullptr;
  }
};

class RtMicDevices final : public MicDevices {
 public:
  Result<MicInputConfig> default_input() override {
    auto audio = make();
    if (!audio) return tl::unexpected(audio.error());
    try {
      if ((*audio)->getDeviceCount() == 0) return fail("No microphone found");
      const unsigned id = (*audio)->getDefaultInputDevice();
      RtAudio::DeviceInfo info = (*audio)->getDeviceInfo(id);
      if (!info.probed || info.inputChannels == 0) return fail("No microphone found");
      // Remembered for open(), which takes the device from here and not from the config, so
      // default_input() has to run first.
      device_ = id;
      uint32_t rate = info.preferredSampleRate;
      // Without a preferred rate the last listed one is used: 44100 and 48000 give 48000.
      if (rate == 0 && !info.sampleRates.empty()) rate = info.sampleRates.back();
      return MicInputConfig{info.name, info.inputChannels, rate};
    } catch (const RtAudioError& e) {
      return fail(e.getMessage());
    }
  }

  Result<std::unique_ptr<MicStream>> open(const MicInputConfig& config, MicSamplesFn on_samples,
                                          MicErrorFn on_error) override {
    auto audio = make();
    if (!audio) return tl::unexpected(audio.error());
    auto stream = std::make_unique<RtMicStream>();
    stream->audio = std::move(*audio);
    stream->callback = std::make_unique<std::pair<MicSamplesFn, uint32_t>>(std::move(on_samples), config.channels);
    {
      // The handler is in place before the stream opens, so errors reported while opening already
      // reach it.
      std::lock_guard lock(g_error_mutex);
      g_on_error = std::move(on_error);
    }
    RtAudio::StreamParameters params;
    params.deviceId = device_;
    params.nChannels = config.channels;
    // A buffer size of its own: left to PulseAudio's layer (0), reads of no bytes fail as invalid.
    unsigned frames = kMicBlockFrames;
    RtAudio::StreamOptions options;
    options.streamName = "norvane microphone";
    try {
      stream->audio->openStream(nullptr, &params, RTAUDIO_FLOAT32, config.rate_hz, &frames, &input_callback,
                                stream->callback.get(), &options, &input_error_callback);
      stream->audio->startStream();
    } catch (const RtAudioError& e) {
      // Leaving here destroys the stream object, which closes whatever was opened and empties the
      // handler slot.
      return fail(e.getMessage());
    }
    return std::unique_ptr<MicStream>(std::move(stream));
  }

 private:
  // Returns the first API, in the order of the list, that is compiled in and reports a device. One
  // that throws or has no devices only moves the search on to the next.
  Result<std::unique_ptr<RtAudio>> make() {
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    for (RtAudio::Api api : {RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA, RtAudio::UNIX_JACK}) {
      if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) continue;
      try {
        auto audio = std::make_unique<RtAudio>(api);
        if (audio->getDeviceCount() > 0) return audio;
      } catch (const RtAudioError&) {
      }
    }
    return fail("No microphone found");
  }

  unsigned device_ = 0;
};

}  // namespace

std::shared_ptr<MicDevices> system_mic_devices() { return std::make_shared<RtMicDevices>(); }

}  // namespace nv::app
