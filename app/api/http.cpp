// The router, the health reply, the tool routes, the handshake, and the HTTP server that serves them.
#include "app/api/http.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <sys/socket.h>

#include "app/api/auth.h"
#include "app/api/mcp.h"
#include "app/api/sync.h"
#include "app/state.h"
#include "config/build_settings.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"

namespace nv::api {
namespace {

constexpr const char* kHttpTarget = "norvane_app_lib::api::http";
constexpr const char* kPlain = "text/plain; charset=utf-8";
// Idle keep-alive connections are closed after this long.
constexpr int kKeepAliveSeconds = 30;
// Requests one connection may make; high enough that no client meets it.
constexpr size_t kKeepAliveRequests = 1'000'000;

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), kPlain);
}

void empty(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
}

void not_allowed(httplib::Response& res, const char* allow) {
  empty(res, 405);
  res.set_header("Allow", allow);
}

// Whether a Content-Type names JSON: application/json or application/...+json, parameters allowed.
bool is_json_media_type(std::string_view value) {
  std::string type(trim_unicode_whitespace(value.substr(0, value.find(';'))));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

const std::string* first_header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? nullptr : &it->second;
}

enum class BodyRead { Absent, Json, Refused };

// The JSON body of a route that takes one: none without a Content-Type; refusals answered here.
BodyRead read_json_body(const ApiRequest& req, httplib::Response& res, Json& out, bool lenient_duplicates = false) {
  const std::string* type = first_header(req.http, "Content-Type");
  if (type == nullptr) return BodyRead::Absent;
  if (!is_json_media_type(*type)) {
    plain(res, 415, "Expected request with `Content-Type: application/json`");
    return BodyRead::Refused;
  }
  if (req.body_too_large || req.body_length > kMaxToolBodyBytes) {
    plain(res, 413, "Failed to buffer the request body: length limit exceeded");
    return BodyRead::Refused;
  }
  auto parsed = parse_json_strict(req.body.value_or(""));
  if (!parsed) {
    if (lenient_duplicates && parsed.error().message().starts_with("duplicate field")) {
      plain(res, 422, "Failed to deserialize the JSON body into the target type: " + parsed.error().message());
    } else {
      plain(res, 400, "Failed to parse the request body as JSON: " + parsed.error().message());
    }
    return BodyRead::Refused;
  }
  out = std::move(*parsed);
  return BodyRead::Json;
}

void health(httplib::Response& res) {
  json_reply(res, 200, dump_json(Value{{"app", "norvane"}, {"version", settings::kVersion}}));
}

void list_tools(httplib::Response& res) {
  Value tools = Value::array();
  for (const ToolDef& def : tool_catalogue()) {
    tools.push_back(Value{{"description", def.description}, {"inputSchema", def.input_schema}, {"name", def.name}});
  }
  json_reply(res, 200, dump_json(Value{{"tools", std::move(tools)}}));
}

// A tool run's result, or none with `failure` set when the run itself failed (threw).
template <class Run>
auto guarded_tool_run(Run&& run, std::string& failure) -> std::optional<decltype(run())> {
  try {
    return run();
  } catch (const std::exception& e) {
    failure = fmt::format("tool task failed: {}", e.what());
  } catch (...) {
    failure = "tool task failed";
  }
  return std::nullopt;
}

void run_tool(app::AppHandle& app, std::string_view name, const ApiRequest& req, httplib::Response& res) {
  if (!is_valid_utf8(name)) return plain(res, 400, "Invalid URL: the tool name is not UTF-8");
  Json args = nullptr;
  if (read_json_body(req, res, args) == BodyRead::Refused) return;
  // {"result": value}, the value's text written straight into the body.
  std::string body = R"({"result":)";
  std::string task_failure;
  auto appended = guarded_tool_run([&] { return append_tool_result(body, app, name, std::move(args)); }, task_failure);
  if (!appended) return json_error(res, 500, task_failure);
  if (*appended) {
    body += '}';
    return json_reply(res, 200, std::move(body));
  }
  const ToolError& e = appended->error();
  const int status = e.kind() == ToolError::Kind::UnknownTool ? 404
                     : e.kind() == ToolError::Kind::BadArguments ? 400
                                                                 : 422;
  json_error(res, status, e.text());
}

void handshake(AppState* state, const Caller& caller, const ApiRequest& req, httplib::Response& res) {
  Json body = nullptr;
  const BodyRead read = read_json_body(req, res, body, true);
  if (read == BodyRead::Refused) return;
  std::optional<std::string> name;
  if (read == BodyRead::Json) {
    // {"deviceName": text or null}, or [text or null].
    const Json* value = nullptr;
    bool ok = false;
    if (body.is_object()) {
      ok = true;
      if (auto it = body.find("deviceName"); it != body.end()) value = &*it;
    } else if (body.is_array() && body.size() == 1) {
      ok = true;
      value = &body[0];
    }
    if (value != nullptr && !value->is_null() && !value->is_string()) ok = false;
    if (!ok) return plain(res, 422, "Failed to deserialize the JSON body into the target type");
    if (value != nullptr && value->is_string()) name = value->get<std::string>();
  }
  if (name && caller.device && state != nullptr) {
    const std::string trimmed(trim_unicode_whitespace(*name));
    if (!trimmed.empty() && trimmed != caller.device->name) {
      if (auto s = db::rename_device(*state->db, caller.device->id, trimmed); s) {
        invalidate(*state->events, {Domain::ApiDevices});
      } else {
        log::warn(kHttpTarget, "naming device: {}", error_text(s.error()));
      }
    }
  }
  Json reply = Json::object();
  reply["appVersion"] = settings::kVersion;
  reply["deviceId"] = caller.device ? Json(caller.device->id) : Json(nullptr);
  reply["protocolVersion"] = kSyncProtocolVersion;
  json_reply(res, 200, dump_json(reply));
}

// The one non-empty path segment after `prefix` ("/v1/tools/" + name), if that is all the path holds.
std::optional<std::string_view> segment_after(std::string_view path, std::string_view prefix,
                                              std::string_view suffix = {}) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size())
    return std::nullopt;
  std::string_view seg = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (seg.empty() || seg.find('/') != std::string_view::npos) return std::nullopt;
  return seg;
}

bool is_get(const httplib::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// A growing pool: a connection never waits for a thread, since an event stream holds its thread for
// as long as the stream is open. Idle threads wait for the next connection.
class GrowingPool final : public httplib::TaskQueue {
 public:
  ~GrowingPool() override { shutdown(); }
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(fn));
    // A woken thread counts as idle until it takes a job, so compare the queue with the idle threads:
    // a connection never waits for another one to close.
    if (jobs_.size() > idle_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping with nothing left
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

ToolTaskOutcome run_tool_task(app::AppHandle& app, std::string_view name, Json args) {
  ToolTaskOutcome outcome;
  outcome.result = guarded_tool_run([&] { return call_tool(app, name, std::move(args)); }, outcome.task_failure);
  return outcome;
}

Router::Router(std::shared_ptr<app::AppHandle> app, std::string local_token, std::shared_ptr<McpService> mcp)
    : app_(std::move(app)), token_(std::move(local_token)), mcp_(std::move(mcp)) {}

std::shared_ptr<const Router> build_api_router(std::shared_ptr<app::AppHandle> app, std::string local_token,
                                               std::shared_ptr<McpService> mcp) {
  return std::make_shared<const Router>(std::move(app), std::move(local_token), std::move(mcp));
}

void Router::handle(ApiRequest& req, httplib::Response& res) const {
  const std::string& path = req.http.path;
  const bool get = is_get(req.http);
  if (path == "/v1/health") return get ? health(res) : not_allowed(res, "GET,HEAD");

  std::shared_ptr<AppState> state = app_->managed().get<AppState>();
  auto caller = authenticate(first_header(req.http, "Authorization"), token_, state.get());
  if (!caller) return empty(res, caller.error() == AuthFailure::Unauthorized ? 401 : 500);
  const bool local = !caller->device;

  // Routes for the local token holder only.
  const bool mcp_path = path == "/mcp" || path.starts_with("/mcp/");
  std::optional<std::string_view> tool_name = segment_after(path, "/v1/tools/");
  const bool device_route = path == "/v1/handshake" || path == "/v1/sync/manifest" ||
                            segment_after(path, "/v1/sync/songs/") ||
                            segment_after(path, "/v1/sync/songs/", "/cover");
  if (!device_route && !local) return empty(res, 403);

  if (mcp_path) return mcp_->handle(req, res);
  if (path == "/v1/tools") return get ? list_tools(res) : not_allowed(res, "GET,HEAD");
  if (tool_name) return req.http.method == "POST" ? run_tool(*app_, *tool_name, req, res) : not_allowed(res, "POST");
  if (path == "/v1/handshake") {
    return req.http.method == "POST" ? handshake(state.get(), *caller, req, res) : not_allowed(res, "POST");
  }
  if (!state) return json_error(res, 500, "the application state is not ready");
  if (path == "/v1/sync/manifest") return get ? sync_manifest(*state, res) : not_allowed(res, "GET,HEAD");
  if (auto id = segment_after(path, "/v1/sync/songs/", "/cover")) {
    return get ? sync_cover(*state, *id, res) : not_allowed(res, "GET,HEAD");
  }
  if (auto id = segment_after(path, "/v1/sync/songs/")) {
    return get ? sync_song(*state, *id, res) : not_allowed(res, "GET,HEAD");
  }
  empty(res, 404);
}

ApiServer::ApiServer(std::shared_ptr<const Router> router)
    : router_(std::move(router)), server_(std::make_unique<httplib::Server>()) {
  configure();
}

ApiServer::ApiServer(std::shared_ptr<const Router> router, const std::function<bool(SSL_CTX&)>& tls_setup)
    : router_(std::move(router)), server_(std::make_unique<httplib::SSLServer>(tls_setup)) {
  configure();
}

void ApiServer::configure() {
  httplib::Server& server = *server_;
  server.new_task_queue = [] { return new GrowingPool(); };
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  // Headers and body go out in separate writes; without this each reply waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  // Bodies are read up to the MCP limit by the handlers themselves; the server only drains beyond it.
  server.set_payload_max_length(std::numeric_limits<size_t>::max());
  server.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_socket_ = sock;
  });
  auto plain_handler = [this](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r{req, std::nullopt, false, 0};
    router_->handle(r, res);
  };
  auto body_handler = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    ApiRequest r{req, std::nullopt, false, 0};
    std::string body;
    reader([&](const char* data, size_t n) {
      r.body_length += n;
      if (body.size() + n > kMaxMcpBodyBytes) {
        r.body_too_large = true;  // drained, not kept
      } else {
        body.append(data, n);
      }
      return true;
    });
    if (r.body_length > 0 || first_header(req, "Content-Length") != nullptr) r.body = std::move(body);
    router_->handle(r, res);
  };
  const std::string any = ".*";
  server.Get(any, plain_handler);
  server.Options(any, plain_handler);
  server.Post(any, body_handler);
  server.Put(any, body_handler);
  server.Patch(any, body_handler);
  server.Delete(any, body_handler);
}

ApiServer::~ApiServer() { stop(); }

bool ApiServer::bind(const std::string& host, int port, std::string* error) {
  httplib::Server& server = *server_;
  errno = 0;
  bool bound = false;
  if (port == 0) {
    port_ = server.bind_to_any_port(host);
    bound = port_ > 0;
  } else if (server.bind_to_port(host, port)) {
    port_ = port;
    bound = true;
  }
  if (bound) {
    // The library listens with a backlog of 5; a burst of clients connecting at once would wait for
    // SYN retries. Listening again on the bound socket raises it.
    if (listen_socket_ >= 0) ::listen(listen_socket_, SOMAXCONN);
    return true;
  }
  if (error != nullptr) *error = std::strerror(errno != 0 ? errno : EADDRINUSE);
  return false;
}

void ApiServer::start(std::function<void()> on_failure) {
  thread_ = std::thread([this, on_failure = std::move(on_failure)] {
    const bool ok = server_->listen_after_bind();
    finished_ = true;
    if (ok) return;
    if (on_failure)
      on_failure();
    else
      log::error("norvane_app_lib::api", "local api stopped: the listener failed");
  });
}

void ApiServer::stop() {
  if (!thread_.joinable()) return;
  // A stop before the serving thread is listening would be lost and the join would wait forever.
  while (!server_->is_running() && !finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

}  // namespace nv::api
