// The analytics context: the installation's identity and switch (telemetry.json), the queue of pending
// events, the played-time counter, and the batches sent to the analytics service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_reader.h"
#include "core/util.h"

namespace nv::telemetry {

inline constexpr size_t kFlushAtQueuedEvents = 20;
inline constexpr int kTicksPerSend = 30;
inline constexpr std::chrono::milliseconds kTickInterval{1000};
inline constexpr uint64_t kPlayedMsPerTick = 1000;
inline constexpr std::chrono::milliseconds kSendTimeout{5000};
inline constexpr const char* kTelemetryTarget = "norvane_app_lib::telemetry";

// telemetry.json: every key required, written in this order.
struct TelemetrySettings {
  std::string install_id;
  std::string installed_at;
  bool enabled = true;

  bool operator==(const TelemetrySettings&) const = default;
};

// Fails on text that is not JSON, a missing key or a key of the wrong type; other keys are ignored.
Result<TelemetrySettings> parse_telemetry_settings(std::string_view text);
// Pretty-printed with two spaces, no line break after the closing brace.
std::string serialize_telemetry_settings(const TelemetrySettings& settings);
// Writes telemetry.json atomically (a crash while writing leaves the old file); failures are logged.
void save_telemetry_settings(const TelemetrySettings& settings, const std::filesystem::path& path);
// A new identity: random install id, made now, switched on.
TelemetrySettings new_telemetry_identity();

// Whole days from `installed_at` (RFC 3339, "Z" or a numeric offset) to `now`, truncated toward zero;
// 0 when the text does not parse.
int64_t install_age_days(std::string_view installed_at, SystemTime now);

// Where batches go. An empty host sends nothing (the queue is still drained).
struct TelemetryEndpoint {
  std::string host;  // base URL of the analytics service, such as "https://analytics.example"
  std::string api_key;
  std::chrono::milliseconds send_timeout = kSendTimeout;
  std::string ca_file;  // empty: the system's certificate store
};

// The endpoint of the build settings.
TelemetryEndpoint default_endpoint();

// A mutex that is never waited on by the thread that already holds it, and that the failure handler
// only tries for a moment.
class AnalyticsMutex {
 public:
  enum class Mode { Wait, Try };
  bool acquire(Mode mode);
  void release();

 private:
  std::timed_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// Scoped hold of an AnalyticsMutex; `held()` is false when the lock was not taken.
class AnalyticsLock {
 public:
  AnalyticsLock(AnalyticsMutex& m, AnalyticsMutex::Mode mode) : m_(m), held_(m.acquire(mode)) {}
  ~AnalyticsLock() {
    if (held_) m_.release();
  }
  AnalyticsLock(const AnalyticsLock&) = delete;
  AnalyticsLock& operator=(const AnalyticsLock&) = delete;
  bool held() const { return held_; }

 private:
  AnalyticsMutex& m_;
  bool held_;
};

class TelemetryContext : public std::enable_shared_from_this<TelemetryContext> {
 public:
  using Mode = AnalyticsMutex::Mode;

  TelemetryContext(TelemetrySettings settings, std::filesystem::path path, TelemetryEndpoint endpoint);

  // Reads telemetry.json, or makes, saves and uses a new identity when it is missing, unreadable,
  // does not parse or lacks a key.
  static std::shared_ptr<TelemetryContext> load(const std::filesystem::path& path, TelemetryEndpoint endpoint);

  // Queues one event (dropped while switched off); starts an asynchronous send at 20 queued events.
  void capture(std::string_view event, const Json& properties, Mode mode = Mode::Wait);
  // Takes the whole queue: the batch body, or nothing when the queue was empty.
  std::optional<std::string> build_batch_body(Mode mode = Mode::Wait);
  // Sends the queue, waiting for the answer up to the endpoint's time-out. No retry.
  void send_batch();
  // Sends the queue on a detached thread.
  void flush();
  // Sends the queue on a thread of its own and waits for it at most `limit`; the thread is abandoned.
  void flush_blocking(std::chrono::milliseconds limit, Mode mode = Mode::Wait);

  bool is_enabled();
  std::string install_id();
  TelemetrySettings settings();
  // Changes the switch and saves telemetry.json under the settings lock.
  void set_enabled(bool enabled);

  void add_played_ms(uint64_t ms) { played_ms_.fetch_add(ms, std::memory_order_relaxed); }
  uint64_t played_ms() const { return played_ms_.load(std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point started() const { return started_; }
  size_t queued();

  // The two locks, never held together: the settings and the queue.
  [[nodiscard]] AnalyticsLock lock_telemetry_state(Mode mode = Mode::Wait) { return {state_mutex_, mode}; }
  [[nodiscard]] AnalyticsLock lock_telemetry_queue(Mode mode = Mode::Wait) { return {queue_mutex_, mode}; }

 private:
  std::string batch_url() const;

  AnalyticsMutex state_mutex_;  // settings_ (lock_telemetry_state)
  TelemetrySettings settings_;
  const std::filesystem::path path_;
  AnalyticsMutex queue_mutex_;  // queue_ (lock_telemetry_queue); never held with state_mutex_
  std::deque<nlohmann::json> queue_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<uint64_t> played_ms_{0};
  const TelemetryEndpoint endpoint_;
};

// The process-wide context, set at most once. init_telemetry reads or creates the identity at `path`
// and starts the context with the build settings' endpoint; a second call changes nothing.
void init_telemetry(const std::filesystem::path& path);
void init_telemetry(const std::filesystem::path& path, TelemetryEndpoint endpoint);
std::shared_ptr<TelemetryContext> telemetry_context();

bool telemetry_is_enabled();
std::optional<std::string> telemetry_install_id();
// Starts one asynchronous send of the queue.
void flush_telemetry();

// The one-second ticker: played time while the player plays, a send every 30 ticks.
class TelemetryTicker {
 public:
  // One tick: adds 1000 ms of played time when `playing` and a context has started; on the 30th tick
  // since the last send, sends the queue before returning.
  void tick(bool playing, TelemetryContext* context);
  int ticks_since_send() const { return ticks_; }

 private:
  int ticks_ = 0;
};

// Runs the ticker forever on a thread of its own, asking `is_playing` once a second.
void start_telemetry_background_task(std::function<bool()> is_playing);

}  // namespace nv::telemetry
