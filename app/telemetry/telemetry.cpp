// Analytics identity, queue and sending.
#include "app/telemetry/telemetry.h"

#include <cctype>
#include <future>
#include <system_error>
#include <vector>

#include "app/http/http_client.h"
#include "config/build_settings.h"
#include "core/json_reader.h"
#include "core/log.h"

namespace nv::telemetry {
namespace {

// Keeps an install identity and a queue of usage events, and posts the queue in batches. capture
// reads the identity under state_mutex_, builds a record, then appends it under queue_mutex_.
// build_batch_body empties the queue into one request body, which send_batch posts on the calling
// thread and flush_blocking on a detached one with a bounded wait; flush runs send_batch on a
// detached thread. Events leave the queue before the post and are not put back, whatever its
// outcome. init_telemetry installs the one context that the free functions share.
constexpr std::chrono::milliseconds kTryLockWait{100};
constexpr int64_t kNanosPerDay = 86'400LL * 1'000'000'000LL;

// The processor family of this build, as the analytics properties name it.
constexpr const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Never destroyed: the ticker and sending threads may still read them while the process exits.
std::mutex& g_context_mutex = *new std::mutex;
std::shared_ptr<TelemetryContext>& g_context = *new std::shared_ptr<TelemetryContext>;

nlohmann::json to_map(const Json& v) { return nlohmann::json(v); }

}  // namespace

// Returns false without the lock when the calling thread already holds it, or when Try has waited
// kTryLockWait in vain; Wait otherwise blocks for as long as it takes. Callers must check the
// result before touching what the lock guards.
bool AnalyticsMutex::acquire(Mode mode) {
  const auto self = std::this_thread::get_id();
  // The thread that holds the lock never waits for it (a failure inside a locked section).
  if (owner_.load(std::memory_order_acquire) == self) return false;
  if (mode == Mode::Try) {
    if (!mutex_.try_lock_for(kTryLockWait)) return false;
  } else {
    mutex_.lock();
  }
  owner_.store(self, std::memory_order_release);
  return true;
}

void AnalyticsMutex::release() {
  // Cleared before the unlock: afterwards another thread may already have stored its own id, which
  // this would erase.
  owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

// An error in any of the three fields fails the whole parse, so settings are never half filled;
// load then makes a new identity.
Result<TelemetrySettings> parse_telemetry_settings(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return tl::unexpected(json.error());
  auto fields = JsonFields::of(*json, "TelemetrySettings");
  if (!fields) return tl::unexpected(fields.error());
  TelemetrySettings s;
  auto id = fields->string("install_id");
  if (!id) return tl::unexpected(id.error());
  auto at = fields->string("installed_at");
  if (!at) return tl::unexpected(at.error());
  auto enabled = fields->boolean("enabled");
  if (!enabled) return tl::unexpected(enabled.error());
  s.install_id = *id;
  s.installed_at = *at;
  s.enabled = *enabled;
  return s;
}

std::string serialize_telemetry_settings(const TelemetrySettings& s) {
  Json j = Json::object();
  j["install_id"] = s.install_id;
  j["installed_at"] = s.installed_at;
  j["enabled"] = s.enabled;
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

void save_telemetry_settings(const TelemetrySettings& settings, const std::filesystem::path& path) {
  auto written = write_file_atomic(path, serialize_telemetry_settings(settings), 0644);
  if (!written) log::warn(kTelemetryTarget, "telemetry settings: {}", error_text(written.error()));
}

TelemetrySettings new_telemetry_identity() { return TelemetrySettings{uuid_v4(), rfc3339_now(), true}; }

// Whole days between the two times, or 0 when the date cannot be parsed. An install 36 hours ago
// gives 1; a date 12 hours in the future gives 0, and one 36 hours ahead gives -1.
int64_t install_age_days(std::string_view installed_at, SystemTime now) {
  auto then = parse_rfc3339_nanos(installed_at);
  if (!then) return 0;
  const int64_t now_nanos = now.time_since_epoch().count();
  return sat_sub(now_nanos, *then) / kNanosPerDay;  // integer division truncates toward zero
}

TelemetryEndpoint default_endpoint() {
  TelemetryEndpoint e;
  e.host = settings::kAnalyticsHost;
  e.api_key = settings::kAnalyticsKey;
  return e;
}

TelemetryContext::TelemetryContext(TelemetrySettings settings, std::filesystem::path path, TelemetryEndpoint endpoint)
    : settings_(std::move(settings)),
      path_(std::move(path)),
      started_(std::chrono::steady_clock::now()),
      endpoint_(std::move(endpoint)) {}

std::shared_ptr<TelemetryContext> TelemetryContext::load(const std::filesystem::path& path,
                                                         TelemetryEndpoint endpoint) {
  std::optional<TelemetrySettings> settings;
  if (auto text = read_file(path)) {
    if (auto parsed = parse_telemetry_settings(*text)) settings = *parsed;
  }
  // A file that cannot be read and one that does not parse both end here, and the new identity is
  // written in its place. Failing to create the folder or to save is only logged; the run goes on
  // with the identity in memory.
  if (!settings) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) log::warn(kTelemetryTarget, "telemetry dir {}: {}", path.parent_path().string(), ec.message());
    settings = new_telemetry_identity();
    save_telemetry_settings(*settings, path);
  }
  log::info(kTelemetryTarget, "telemetry: install {} ({})", settings->install_id, settings->enabled ? "on" : "off");
  return std::make_shared<TelemetryContext>(std::move(*settings), path, std::move(endpoint));
}

void TelemetryContext::capture(std::string_view event, const Json& properties, Mode mode) {
  std::string install_id;
  int64_t age_days = 0;
  const SystemTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  {
    // Copies what the record needs and ends the block before any JSON is built, so this lock is
    // not held together with the queue's.
    AnalyticsLock hold(state_mutex_, mode);
    if (!hold.held() || !settings_.enabled) return;
    install_id = settings_.install_id;
    age_days = install_age_days(settings_.installed_at, now);
  }
  // nlohmann::json objects keep their keys in byte order, whatever the order of insertion.
  nlohmann::json props = {
      {"$lib", "norvane-app"},
      {"$lib_version", settings::kVersion},
      {"version", settings::kVersion},
      {"build", settings::kProfile},
      {"$os", "Linux"},
      {"arch", arch_name()},
      {"install_age_days", age_days},
  };
  if (properties.is_object()) {
    // Assigned after the common properties, so an event's own property replaces a common one of
    // the same name.
    for (const auto& [key, value] : properties.items()) props[key] = to_map(value);
  }
  nlohmann::json record = {
      {"event", std::string(event)},
      {"distinct_id", install_id},
      {"timestamp", rfc3339_utc(now)},
      {"properties", std::move(props)},
  };
  bool send_now = false;
  {
    AnalyticsLock hold(queue_mutex_, mode);
    if (!hold.held()) return;
    queue_.push_back(std::move(record));
    // Decided under the lock but acted on after it is released, so the sending thread does not
    // have to wait for this one to let go of the queue.
    send_now = queue_.size() >= kFlushAtQueuedEvents;
  }
  if (send_now) flush();
}

std::optional<std::string> TelemetryContext::build_batch_body(Mode mode) {
  std::deque<nlohmann::json> taken;
  {
    AnalyticsLock hold(queue_mutex_, mode);
    if (!hold.held()) return std::nullopt;
    // The swap keeps the locked section short and gives each event to one batch only; events
    // captured from here on go into the next.
    taken.swap(queue_);
  }
  if (taken.empty()) return std::nullopt;
  nlohmann::json batch = nlohmann::json::array();
  for (auto& e : taken) batch.push_back(std::move(e));
  // "api_key" before "batch", compact.
  std::string body = "{\"api_key\":";
  body += nlohmann::json(endpoint_.api_key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += ",\"batch\":";
  // Invalid UTF-8 is replaced because the strict handler would throw, and an exception leaving a
  // detached sending thread ends the process.
  body += batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += '}';
  return body;
}

std::string TelemetryContext::batch_url() const {
  std::string base = endpoint_.host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.find("://") == std::string::npos) base = "https://" + base;
  return base + "/batch/";
}

namespace {

Status post_batch(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                  const std::string& ca_file) {
  http::Options options;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.max_body_bytes = 1 << 20;
  // A redirect is therefore the final answer, and counts as delivered like any other status.
  options.follow_redirects = false;
  options.ca_file = ca_file;
  auto response = http::post(url, "application/json", body, options);
  if (!response) return tl::unexpected(response.error());
  return {};  // any status counts as delivered
}

}  // namespace

void TelemetryContext::send_batch() {
  auto body = build_batch_body();
  // The queue has been emptied by now, so without a host the events are discarded rather than
  // piling up.
  if (!body || endpoint_.host.empty()) return;
  auto sent = post_batch(batch_url(), *body, endpoint_.send_timeout, endpoint_.ca_file);
  if (!sent) log::debug(kTelemetryTarget, "telemetry send: {}", error_text(sent.error()));
}

void TelemetryContext::flush() {
  try {
    // The captured shared_ptr keeps the context alive until the send ends. shared_from_this needs
    // the context to be owned by a shared_ptr, as load makes it.
    std::thread([self = shared_from_this()] { self->send_batch(); }).detach();
  } catch (const std::system_error& e) {
    // No thread has run, so the queue is untouched and a later flush or tick can still send it.
    log::debug(kTelemetryTarget, "telemetry send: {}", e.what());
  }
}

void TelemetryContext::flush_blocking(std::chrono::milliseconds limit, Mode mode) {
  auto body = build_batch_body(mode);
  if (!body || endpoint_.host.empty()) return;
  auto answer = std::make_shared<std::promise<Status>>();
  auto outcome = answer->get_future();
  try {
    // Captures copies and a share of the promise, not the context, because the thread may outlive
    // this call after a timeout; its late set_value then still has a valid target.
    std::thread([answer, url = batch_url(), body = std::move(*body), limit, ca = endpoint_.ca_file] {
      answer->set_value(post_batch(url, body, limit, ca));
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kTelemetryTarget, "telemetry send: cannot start a thread: {}", e.what());
    return;
  }
  if (outcome.wait_for(limit) != std::future_status::ready) {
    log::debug(kTelemetryTarget, "telemetry send: timed out");
    return;
  }
  auto sent = outcome.get();
  if (!sent) log::debug(kTelemetryTarget, "telemetry send: {}", error_text(sent.error()));
}

bool TelemetryContext::is_enabled() {
  AnalyticsLock hold(state_mutex_, Mode::Wait);
  return hold.held() && settings_.enabled;
}

std::string TelemetryContext::install_id() {
  AnalyticsLock hold(state_mutex_, Mode::Wait);
  return hold.held() ? settings_.install_id : std::string();
}

TelemetrySettings TelemetryContext::settings() {
  AnalyticsLock hold(state_mutex_, Mode::Wait);
  return settings_;
}

void TelemetryContext::set_enabled(bool enabled) {
  AnalyticsLock hold(state_mutex_, Mode::Wait);
  if (!hold.held()) return;
  settings_.enabled = enabled;
  // Saved while the lock is held, so that overlapping calls write the file in the same order as
  // they change the memory.
  save_telemetry_settings(settings_, path_);
}

size_t TelemetryContext::queued() {
  AnalyticsLock hold(queue_mutex_, Mode::Wait);
  return queue_.size();
}

void init_telemetry(const std::filesystem::path& path) { init_telemetry(path, default_endpoint()); }

void init_telemetry(const std::filesystem::path& path, TelemetryEndpoint endpoint) {
  {
    std::lock_guard lock(g_context_mutex);
    if (g_context) return;
  }
  // Loaded outside g_context_mutex, so file access does not hold up telemetry_context. The second
  // check keeps the context installed first when two calls overlap.
  auto context = TelemetryContext::load(path, std::move(endpoint));
  std::lock_guard lock(g_context_mutex);
  if (!g_context) g_context = std::move(context);
}

std::shared_ptr<TelemetryContext> telemetry_context() {
  std::lock_guard lock(g_context_mutex);
  return g_context;
}

bool telemetry_is_enabled() {
  auto c = telemetry_context();
  return c && c->is_enabled();
}

std::optional<std::string> telemetry_install_id() {
  auto c = telemetry_context();
  if (!c) return std::nullopt;
  return c->install_id();
}

void flush_telemetry() {
  if (auto c = telemetry_context()) c->flush();
}

// Ticks are counted even while nothing plays or no context exists; played time is added only when
// both hold. At kTicksPerSend the count restarts and the send runs on the calling thread, which
// delays its next tick until the send ends.
void TelemetryTicker::tick(bool playing, TelemetryContext* context) {
  if (playing && context) context->add_played_ms(kPlayedMsPerTick);
  if (++ticks_ >= kTicksPerSend) {
    ticks_ = 0;
    if (context) context->send_batch();
  }
}

void start_telemetry_background_task(std::function<bool()> is_playing) {
  std::thread([is_playing = std::move(is_playing)] {
    TelemetryTicker ticker;
    for (;;) {
      std::this_thread::sleep_for(kTickInterval);
      // Fetched anew on each tick, so the task may be started before init_telemetry has installed
      // a context.
      auto context = telemetry_context();
      ticker.tick(is_playing && is_playing(), context.get());
    }
  }).detach();
}

}  // namespace nv::telemetry
