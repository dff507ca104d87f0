// The player's threads: "soundfont" loads the sound bank, "player" owns the audio output (PulseAudio
// first, then ALSA, then JACK), rebuilds it after errors and publishes the player's state every 33 ms
// while anything changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/player/player.h"

namespace nv::player {

inline constexpr std::chrono::milliseconds kPublishInterval{33};
// A failed build is retried after this, doubling up to kMaxRetryInterval while the outage lasts.
inline constexpr std::chrono::milliseconds kFirstRetryInterval{33};
inline constexpr std::chrono::milliseconds kMaxRetryInterval{2000};
// Frames per device buffer asked of the output.
inline constexpr unsigned kOutputBufferFrames = 512;

struct OutputStream;

// What the output is doing, for tools and tests.
struct OutputStatus {
  bool running = false;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint64_t streams_built = 0;
  uint64_t underruns = 0;     // buffers the device reported late, over all streams
  uint64_t callbacks = 0;     // render callbacks, over all streams
  uint64_t lock_misses = 0;   // callbacks that found the player's lock busy
  // Seen from this side: callbacks that came later than the device's whole buffer after the one
  // before (the device ran dry, unless it was not playing either), and the longest wait between two.
  uint64_t late_callbacks = 0;
  std::chrono::microseconds longest_gap{0};
};

// When the "soundfont" thread decodes the bank. Decoding keeps every core busy for a while, so a
// program with a window holds it until its page has first drawn (or a song is loaded, whichever
// comes first), and starts it after `latest` at the latest. Until then the piano is silent.
struct SoundBankStart {
  bool when_asked = false;  // false: at once
  std::chrono::milliseconds latest{10000};
};

class PlayerThreads {
 public:
  // Starts "soundfont" on the folder and "player" on the controller. Without a folder no bank is
  // loaded and the piano stays silent (a tool that plays only a recording).
  PlayerThreads(std::shared_ptr<Player> player, std::optional<std::filesystem::path> soundfont_dir,
                SoundBankStart start = {});
  // Stops the "player" thread (closing the output) and waits for both threads.
  ~PlayerThreads();
  PlayerThreads(const PlayerThreads&) = delete;
  PlayerThreads& operator=(const PlayerThreads&) = delete;

  OutputStatus status() const;
  // True once the sound bank is loaded.
  bool sound_bank_ready() const;
  // True once the "soundfont" thread has finished, loaded or not.
  bool sound_bank_done() const { return soundfont_done_.load(); }
  // Lets a held "soundfont" thread start decoding now; does nothing when it already has. Any thread.
  void load_sound_bank_now();

 private:
  void player_loop();
  bool build_output();
  void close_output();

  std::shared_ptr<Player> player_;
  std::atomic<bool> soundfont_done_{false};
  std::thread soundfont_thread_;
  std::thread player_thread_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;  // wakes the threads: stopping, or (the "soundfont" thread) asked to load
  bool stop_ = false;
  bool bank_asked_ = false;  // under stop_mutex_
  // The slot that keeps the current output stream alive; replaced only by the "player" thread.
  mutable std::mutex output_mutex_;
  std::unique_ptr<OutputStream> output_;
  std::atomic<uint64_t> streams_built_{0};
  std::atomic<uint64_t> underruns_{0};
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<uint64_t> late_callbacks_{0};
  std::atomic<int64_t> longest_gap_us_{0};
  std::string last_error_;  // of the last failed build; "player" thread only
};

}  // namespace nv::player
