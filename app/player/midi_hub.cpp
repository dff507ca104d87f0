// The thread "midi": passes over the system's sources (unplugged ones closed, new ones connected), the
// requests for the connected names, and the callback that turns a keyboard's messages into key presses.
#include "app/player/midi_hub.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/events.h"
#include "app/logging.h"
#include "app/player/midi_messages.h"
#include "app/state.h"
#include "app/telemetry/capture.h"
#include "core/json_reader.h"
#include "core/log.h"
#include "core/panic.h"

namespace nv::app {

namespace {

// One request for the connected names: the thread fills `names` once.
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  // Stays empty until the thread answers, so an answered empty list can be told from no answer
  // yet.
  std::optional<std::vector<std::string>> names;

  // Notifies after the lock is released, so the woken waiter can take the mutex at once.
  void answer(std::vector<std::string> value) {
    {
      std::lock_guard lock(mutex);
      names = std::move(value);
    }
    cv.notify_all();
  }
};

// What the callback of one connection works with. The keys it holds down are released when the
// connection closes, so a keyboard unplugged mid-chord leaves no key held.
struct KeyboardContext {
  std::string name;
  std::shared_ptr<player::Player> player;
  // Kept between packets, because a running status or an open system-exclusive message carries
  // over to the next one. Each connection has its own, so two keyboards never mix.
  MidiReaderState reader;
  // Indexed by key number. Data bytes are below 0x80, so an index stays within 0 to 127.
  std::array<bool, 128> held{};

  // System MIDI thread: one message at a time for this connection.
  void on_message(std::span<const uint8_t> bytes) {
    if (log::enabled(log::Level::Trace, kMidiLogTarget))
      log::trace(kMidiLogTarget, "midi: {} {:02x}", name, fmt::join(bytes, " "));
    // The lambda runs inside this call, once per completed note. The packet 90 3C 40 3E 00 presses
    // key 60, then releases key 62: the second note reuses status 90, and its velocity 0 counts as
    // a release.
    read_midi_packet(reader, bytes, [this](KeyChange change) {
      held[change.key] = change.down;
      if (change.down) {
        player->press(change.key, false);
      } else {
        player->release(change.key);
      }
    });
  }
};

// The callback holds a plain pointer to the context, so the context lives on the heap and keeps
// its address when the Connection moves into the map. Members are destroyed in reverse order, so
// the input goes before the context its callback uses.
struct Connection {
  std::unique_ptr<KeyboardContext> context;
  std::unique_ptr<MidiInput> input;

  // Disconnects first, so no callback runs while the held keys are released.
  void close() {
    input.reset();
    for (size_t key = 0; key < context->held.size(); ++key)
      if (context->held[key]) context->player->release(static_cast<uint8_t>(key));
  }
};

}  // namespace

// Shared by the hub object and its thread. The mutex guards `requests` and `closed`;
// `answer_timeout` is written before the thread starts and only read afterwards, so it needs no
// lock.
struct MidiHub::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Reply>> requests;
  bool closed = false;
  std::chrono::milliseconds answer_timeout{0};
};

namespace {

class HubThread {
 public:
  HubThread(std::shared_ptr<MidiHub::Shared> shared, std::weak_ptr<AppHandle> app,
            std::shared_ptr<player::Player> player, std::unique_ptr<MidiSystem> system, MidiHubOptions options)
      : shared_(std::move(shared)),
        app_(std::move(app)),
        player_(std::move(player)),
        system_(std::move(system)),
        options_(options) {}

  // Alternates a pass with a wait, and answers requests from the connections the last pass left.
  // With a rescan of 2000 ms, a request arriving 500 ms into the wait is answered then, and the
  // next pass follows at once instead of 1500 ms later.
  void run() {
    while (true) {
      pass();
      std::vector<std::shared_ptr<Reply>> replies;
      {
        std::unique_lock lock(shared_->mutex);
        // The predicate is tested before sleeping, so a request or a close that came in during the
        // pass is handled without waiting.
        shared_->cv.wait_for(lock, options_.rescan, [&] { return shared_->closed || !shared_->requests.empty(); });
        if (shared_->closed) break;
        // Taken out of the queue under the lock but answered after it is released, so callers can
        // queue new requests meanwhile.
        replies.assign(shared_->requests.begin(), shared_->requests.end());
        shared_->requests.clear();
      }
      for (const auto& reply : replies) reply->answer(names());
    }
    // Closed one by one because clearing the map alone would disconnect the inputs but leave their
    // held keys pressed in the player.
    for (auto& [name, connection] : connections_) connection.close();
    connections_.clear();
    // Requests still queued at closing get an empty list, so their callers need not sit out the
    // time-out. Taking a reply's mutex inside this one cannot deadlock: `connected` lets go of the
    // shared mutex before it locks its reply.
    std::lock_guard lock(shared_->mutex);
    for (const auto& reply : shared_->requests) reply->answer({});
    shared_->requests.clear();
  }

 private:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(connections_.size());
    for (const auto& [name, connection] : connections_) out.push_back(name);
    return out;
  }

  // A failed listing gives an empty list, which makes `pass` close every connection. The failure
  // is logged once per outage, not at every pass.
  std::vector<std::string> scan() {
    auto listed = system_->list_sources();
    if (!listed) {
      if (!missing_logged_) {
        log::warn(kMidiLogTarget, "midi: no MIDI system ({}); looking again every {} s", error_text(listed.error()),
                  options_.rescan.count() / 1000.0);
        missing_logged_ = true;
        // Forgotten so that the system is logged again when it comes back, even if it is the same
        // one.
        in_use_.clear();
      }
      return {};
    }
    missing_logged_ = false;
    // Asked after the listing, since with the automatic backend it is the listing that chooses the
    // system.
    if (std::string described = system_->describe(); described != in_use_) {
      log::info(kMidiLogTarget, "midi: using {}", described);
      in_use_ = std::move(described);
    }
    return std::move(*listed);
  }

  // Brings the connections in line with the listing: sources that are gone are closed first, then
  // new ones are opened.
  void pass() {
    const std::vector<std::string> listed = scan();
    const size_t before = connections_.size();
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (std::find(listed.begin(), listed.end(), it->first) == listed.end()) {
        log::info(kMidiLogTarget, "midi: {} unplugged", it->first);
        it->second.close();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::string& name : listed) {
      if (connections_.count(name) != 0) continue;  // connected, or a second source of the same name
      auto context = std::make_unique<KeyboardContext>();
      // Filled in before `open`, because messages can arrive on the system's MIDI thread before
      // that call returns.
      context->name = name;
      context->player = player_;
      KeyboardContext* raw = context.get();
      auto input = system_->open(name, [raw](std::span<const uint8_t> bytes) { raw->on_message(bytes); });
      if (!input) {
        log::warn(kMidiLogTarget, "midi: could not open {}: {}", name, error_text(input.error()));
        // The name stays out of the map, so the next pass that lists it tries again.
        continue;
      }
      log::info(kMidiLogTarget, "midi: listening to {}", name);
      telemetry::capture_event("midi_connected", Json{{"name", name}});
      connections_.emplace(name, Connection{std::move(context), std::move(*input)});
    }
    if (connections_.size() != before) {
      // The handle is weak: once the application is gone there is nobody to tell, and the pass
      // simply ends.
      if (auto app = app_.lock()) invalidate(app->events(), {Domain::MidiInputs});
    }
  }

  std::shared_ptr<MidiHub::Shared> shared_;
  std::weak_ptr<AppHandle> app_;
  std::shared_ptr<player::Player> player_;
  std::unique_ptr<MidiSystem> system_;
  MidiHubOptions options_;
  std::map<std::string, Connection> connections_;  // by source name; this thread's alone
  bool missing_logged_ = false;                    // the missing MIDI system was reported
  std::string in_use_;                             // the system of the last successful listing
};

}  // namespace

std::shared_ptr<MidiHub> MidiHub::start(std::weak_ptr<AppHandle> app, std::shared_ptr<player::Player> player,
                                        std::unique_ptr<MidiSystem> system, MidiHubOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->answer_timeout = options.answer_timeout;
  // The constructor is private, which rules out `make_shared` here.
  std::shared_ptr<MidiHub> hub(new MidiHub(shared));
  auto thread = std::make_shared<HubThread>(shared, std::move(app), std::move(player), std::move(system), options);
  try {
    // The lambda shares ownership of the HubThread, which therefore outlives this function.
    hub->thread_ = logging::spawn_thread("midi", [thread] { thread->run(); });
  } catch (const std::system_error&) {
    panic("spawn midi thread");
  }
  return hub;
}

std::shared_ptr<MidiHub> MidiHub::start(std::weak_ptr<AppHandle> app, std::shared_ptr<player::Player> player) {
  return start(std::move(app), std::move(player), make_system_midi());
}

// `closed` is set under the mutex so that the thread cannot miss it between testing its predicate
// and going to sleep. The join lasts until a pass under way has finished and the connections are
// closed.
MidiHub::~MidiHub() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> MidiHub::connected() {
  // Owned by both sides: after a time-out this caller leaves, and the thread can still answer into
  // a live object.
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return {};
    shared_->requests.push_back(reply);
  }
  shared_->cv.notify_all();
  std::unique_lock lock(reply->mutex);
  // An answer given before the wait starts is seen at once by the predicate. The caller cannot
  // tell a time-out from having no keyboards.
  if (!reply->cv.wait_for(lock, shared_->answer_timeout, [&] { return reply->names.has_value(); })) return {};
  return *reply->names;
}

Json list_midi_inputs(MidiHub& hub) {
  // Created as an array so that no connected sources gives [] in the result.
  Json names = Json::array();
  for (auto& name : hub.connected()) names.push_back(std::move(name));
  return Json{{"connected", std::move(names)}};
}

Status start_midi_hub(const std::shared_ptr<AppHandle>& app) {
  auto state = app->managed().get<AppState>();
  if (!state) return fail("state not managed");
  // `start` takes the application as a weak pointer. The application manages the hub, so a strong
  // one would keep both alive in a cycle.
  app->managed().manage(MidiHub::start(app, state->player));
  return {};
}

}  // namespace nv::app
