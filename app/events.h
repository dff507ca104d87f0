// Events pushed to the interface ("db:invalidated", "player:state", ...): the sink the window shell
// implements, a recording sink for tests, and the change notification `invalidate`.
#pragma once

#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace nv {

// Where events go: the shell delivers them to every webview and every listener inside the application.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is compact JSON text.
  virtual Status emit(std::string_view event, std::string_view payload) = 0;
};

// Drops every event; for start-up before the window exists and for tools without an interface.
class NullEventSink final : public EventSink {
 public:
  Status emit(std::string_view, std::string_view) override { return {}; }
};

// Keeps every event in order; thread-safe. For tests.
class RecordingEventSink final : public EventSink {
 public:
  Status emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The kinds of data the interface refetches, in table order.
enum class Domain { Songs, SongNotes, MidiInputs, Mic, Api, ApiDevices, Telemetry };

inline constexpr Domain kAllDomains[] = {Domain::Songs, Domain::SongNotes, Domain::MidiInputs, Domain::Mic,
                                         Domain::Api,   Domain::ApiDevices, Domain::Telemetry};

inline constexpr std::string_view kDbInvalidatedEvent = "db:invalidated";

// "songs", "song-notes", "midi-inputs", "mic", "api", "api-devices", "telemetry".
std::string_view domain_name(Domain d);

// {"domains":["songs","song-notes"]} with the names in the order given.
std::string invalidated_payload(std::span<const Domain> domains);

// Announces that the data of `domains` changed. Never fails: an emit failure is logged at WARN and
// ignored. Callable from any thread; callers release their own locks first.
void invalidate(EventSink& events, std::span<const Domain> domains);
inline void invalidate(EventSink& events, std::initializer_list<Domain> domains) {
  invalidate(events, std::span<const Domain>(domains.begin(), domains.size()));
}

}  // namespace nv
