// The microphone listener: the default audio input, mixed to mono and converted to 16 kHz on the audio
// device's thread, fed to the streaming model on the thread "mic", whose onsets press keys in wait mode.
#pragma once

#include <cstdint>
#include <deque>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "core/audio/resampler.h"
#include "core/error.h"
#include "core/player/player.h"

namespace nv::app {

inline constexpr const char* kMicLogTarget = "norvane_app_lib::mic";
inline constexpr size_t kMicBlockFrames = 1024;  // input frames per conversion
// Audio chunks the thread may fall behind by before the oldest is dropped (about 5 s at 48 kHz).
inline constexpr size_t kMicMaxQueuedChunks = 256;

struct MicStatus {
  bool on = false;
  std::optional<std::string> device;
  std::optional<std::string> error;
  bool operator==(const MicStatus&) const = default;
};
nlohmann::ordered_json to_json(const MicStatus& s);

namespace mic {
struct SetOn {
  bool on;
};
struct Chunk {
  std::vector<float> samples;  // mono, 16 kHz
};
struct StreamError {
  std::string text;
};
using Message = std::variant<SetOn, Chunk, StreamError>;

// The listener's channel: many senders, one receiver. Sending never blocks; audio chunks beyond
// kMicMaxQueuedChunks push out the oldest chunk, other messages are always kept.
class Channel {
 public:
  void send(Message m);
  Message receive();
  size_t dropped_chunks() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
  size_t chunks_ = 0;
  size_t dropped_ = 0;
};
}  // namespace mic

// An input stream's mono mix and conversion to 16 kHz: interleaved frames in, the converted samples of
// every whole 1024-frame block out. Runs on the audio device's thread.
class MicConverter {
 public:
  static Result<MicConverter> create(uint32_t channels, uint32_t rate_hz);
  std::vector<float> push(std::span<const float> interleaved);

 private:
  MicConverter(uint32_t channels, ChunkResampler resampler);
  uint32_t channels_;
  std::vector<float> pending_;
  ChunkResampler resampler_;
  std::vector<float> block_out_;
};

// The device edge: the default input and its stream. The stream closes when destroyed.
struct MicInputConfig {
  std::string name;
  uint32_t channels = 0;
  uint32_t rate_hz = 0;
};
class MicStream {
 public:
  virtual ~MicStream() = default;
};
// Interleaved 32-bit float frames; called on the device's thread.
using MicSamplesFn = std::function<void(std::span<const float>)>;
using MicErrorFn = std::function<void(const std::string&)>;
class MicDevices {
 public:
  virtual ~MicDevices() = default;
  // The default input's name and configuration; "No microphone found" when there is none.
  virtual Result<MicInputConfig> default_input() = 0;
  // Opens and starts a stream of 32-bit floats in the configuration.
  virtual Result<std::unique_ptr<MicStream>> open(const MicInputConfig& config, MicSamplesFn on_samples,
                                                  MicErrorFn on_error) = 0;
};
// The system's audio inputs through RtAudio, PulseAudio first.
std::shared_ptr<MicDevices> system_mic_devices();

class MicHub {
 public:
  // Spawns the thread "mic"; it lives as long as the process.
  static std::shared_ptr<MicHub> start(AppHandle& app, std::shared_ptr<player::Player> player,
                                       std::filesystem::path models_dir,
                                       std::shared_ptr<MicDevices> devices = system_mic_devices());
  // Asks the thread to switch on or off; the outcome arrives in status() and a "mic" invalidation.
  void set(bool on);
  MicStatus status() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace nv::app
