// The MCP server: sessions, JSON-RPC over event streams, and the three methods it answers itself.
#include "app/api/mcp.h"

#include <thread>

#include "config/build_settings.h"
#include "core/util.h"

namespace nv::api {
namespace {

// Answers JSON-RPC messages sent over HTTP and keeps the sessions they belong to. A POST with no
// session id must be an initialize request, which opens a session and returns its id in a header;
// later POST, GET and DELETE requests carry that id and pass through find_session first. Requests
// go on to answer, which replies directly or runs a tool, and the reply goes out as a one-message
// event stream. Threads share the session map and the session fields under sessions_mutex_, which
// is not held while answer runs, so a slow tool does not block other sessions.
constexpr const char* kInstructions =
    "norvane turns piano recordings into a piano roll for learning. Songs live in a library; each has notes with a "
    "time in song milliseconds, a MIDI pitch, a hand (left or right) and a suggested finger. Import with import_url "
    "or import_file, poll get_song until status is ready, then read notes with get_notes (text format, in time "
    "windows) and fix them with edit_notes; every edit is undoable in the app. player_* tools drive playback the "
    "learner sees.";

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

std::string header(const httplib::Request& req, const char* name) { return req.get_header_value(name); }

// A browser page may not reach the tools through a rebound host name: an Origin, when sent, must be a
// loopback origin of the port the request came in on.
bool origin_allowed(const httplib::Request& req) {
  // A missing Origin passes, since programs other than browsers usually send none.
  if (!req.has_header("Origin")) return true;
  const std::string origin = header(req, "Origin");
  const std::string port = std::to_string(req.local_port);
  for (const char* scheme : {"http://", "https://"}) {
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
      if (origin == std::string(scheme) + host + ":" + port) return true;
    }
  }
  return false;
}

Value rpc_result(const Json& id, Value result) {
  return Value{{"jsonrpc", "2.0"}, {"id", Value(id)}, {"result", std::move(result)}};
}
Value rpc_error(const Json& id, int code, std::string message) {
  return Value{{"jsonrpc", "2.0"}, {"id", Value(id)}, {"error", Value{{"code", code}, {"message", std::move(message)}}}};
}

// The message must stay on one "data:" line, because a raw line break would split the event.
// Compact dump ensures that, as JSON escapes line breaks inside strings. The replace handler
// substitutes invalid UTF-8, where the default handler would throw.
void event_stream(httplib::Response& res, const Value& message) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_content(fmt::format("retry: {}\n\ndata: {}\n\n", kMcpRetryMs,
                              message.dump(-1, ' ', false, Value::error_handler_t::replace)),
                  "text/event-stream");
}

}  // namespace

// tools_ is filled only here, so answer can read it from several threads without a lock. Starting
// from Value::array() keeps an empty catalogue as [] and not null, and a schema that is not an
// object is sent as {}.
McpService::McpService(std::shared_ptr<app::AppHandle> app) : app_(std::move(app)), tools_(Value::array()) {
  for (const ToolDef& def : tool_catalogue()) {
    tools_.push_back(Value{{"name", def.name},
                           {"description", def.description},
                           {"inputSchema", def.input_schema.is_object() ? def.input_schema : Value::object()}});
  }
}

std::shared_ptr<McpService> build_mcp_service(std::shared_ptr<app::AppHandle> app) {
  return std::make_shared<McpService>(std::move(app));
}

// Looks up a live session and counts the lookup as activity. It takes the exclusive lock because
// it writes last_active and may erase the entry. Null means unknown, ended or idle for more than
// 300 seconds.
std::shared_ptr<McpService::Session> McpService::find_session(const std::string& id) {
  std::unique_lock lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto now = std::chrono::steady_clock::now();
  if (it->second->ended || now - it->second->last_active > kMcpSessionIdle) {
    // An open GET stream may still hold this session after it leaves the map; the flag is how that
    // stream learns to stop.
    it->second->ended = true;
    sessions_.erase(it);
    return nullptr;
  }
  it->second->last_active = now;
  return it->second;
}

// The caller must have checked that "id" exists and "method" is a string, because both are read
// here without a test. The id is echoed back unchanged in results and errors alike.
Value McpService::answer(const Json& msg) {
  const Json id = msg["id"];
  const std::string method = msg["method"].get<std::string>();
  const Json params = msg.contains("params") ? msg["params"] : Json::object();
  if (method == "initialize") {
    return rpc_result(id, Value{{"protocolVersion", kMcpProtocolVersion},
                                {"capabilities", Value{{"tools", Value::object()}}},
                                {"serverInfo", Value{{"name", "norvane"},
                                                     {"title", "norvane"},
                                                     {"version", settings::kVersion},
                                                     {"websiteUrl", settings::kWebsite}}},
                                {"instructions", kInstructions}});
  }
  if (method == "ping") return rpc_result(id, Value::object());
  if (method == "tools/list") return rpc_result(id, Value{{"tools", tools_}});
  if (method == "prompts/list") return rpc_result(id, Value{{"prompts", Value::array()}});
  if (method == "resources/list") return rpc_result(id, Value{{"resources", Value::array()}});
  if (method == "resources/templates/list") return rpc_result(id, Value{{"resourceTemplates", Value::array()}});
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
      return rpc_error(id, -32602, "tools/call needs a tool name");
    const std::string name = params["name"].get<std::string>();
    Json args = params.contains("arguments") ? params["arguments"] : Json(nullptr);
    ToolTaskOutcome outcome = run_tool_task(*app_, name, std::move(args));
    // No result means the task itself broke down, which is reported as an internal JSON-RPC error
    // and not as a tool's answer.
    if (!outcome.result) return rpc_error(id, -32603, outcome.task_failure);
    const ToolResult& r = *outcome.result;
    // An unknown tool is a protocol error. Other tool failures go below as a normal result with
    // isError true, so the caller can read the text and react.
    if (!r && r.error().kind() == ToolError::Kind::UnknownTool) return rpc_error(id, -32602, r.error().text());
    // A string result is sent as it is, so text such as the notes listing arrives without JSON
    // quotes and escapes; other values become JSON indented by two.
    std::string text = !r ? r.error().text() : r->is_string() ? r->get<std::string>() : r->dump(2, ' ', false, Value::error_handler_t::replace);
    return rpc_result(id, Value{{"content", Value::array({Value{{"type", "text"}, {"text", text}}})},
                                {"isError", !r}});
  }
  return rpc_error(id, -32601, "Method not found");
}

void McpService::handle(ApiRequest& req, httplib::Response& res) {
  const httplib::Request& http = req.http;
  if (!origin_allowed(http)) {
    res.status = 403;
    return;
  }
  const std::string& method = http.method;
  if (method != "GET" && method != "POST" && method != "DELETE") {
    plain(res, 405, "Method Not Allowed");
    res.set_header("Allow", "GET, POST, DELETE");
    return;
  }
  const std::string accept = header(http, "Accept");
  const std::string session_id = header(http, "Mcp-Session-Id");

  if (method == "POST") {
    if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos)
      return plain(res, 406, "Not Acceptable: Client must accept both application/json and text/event-stream");
    // Only the start is compared, so "application/json; charset=utf-8" is accepted.
    if (!header(http, "Content-Type").starts_with("application/json"))
      return plain(res, 415, "Unsupported Media Type: Content-Type must be application/json");
    if (req.body_too_large)
      return plain(res, 413, fmt::format("Payload Too Large: request body exceeds {} bytes", kMaxMcpBodyBytes));
    auto msg = parse_json_strict(req.body.value_or(""));
    if (!msg || !msg->is_object() || msg->value("jsonrpc", "") != "2.0")
      return plain(res, 400, "Bad Request: the body is not one JSON-RPC message");
    // A message without an id, or without a method, expects no reply. This test also protects
    // answer, which relies on both members.
    const bool is_request = msg->contains("id") && msg->contains("method") && (*msg)["method"].is_string();
    if (session_id.empty()) {
      if (!is_request || (*msg)["method"] != "initialize") return plain(res, 400, "Bad Request: Session ID is required");
      const std::string id = uuid_v4();
      {
        // The inner scope releases the lock before answer runs.
        std::unique_lock lock(sessions_mutex_);
        sessions_[id] = std::make_shared<Session>(Session{std::chrono::steady_clock::now()});
      }
      res.set_header("Mcp-Session-Id", id);
      return event_stream(res, answer(*msg));
    }
    auto session = find_session(session_id);
    if (!session) return plain(res, 404, "Not Found: Session not found");
    if (!is_request) {
      res.status = 202;  // a notification or a response: nothing to answer
      return;
    }
    event_stream(res, answer(*msg));
    std::unique_lock lock(sessions_mutex_);
    // Idle time is counted from the end of the answer, so a long tool call does not use up the
    // session's allowance.
    session->last_active = std::chrono::steady_clock::now();
    return;
  }
  if (session_id.empty()) return plain(res, 400, "Bad Request: Session ID is required");
  auto session = find_session(session_id);
  if (!session) return plain(res, 404, "Not Found: Session not found");
  if (method == "DELETE") {
    std::unique_lock lock(sessions_mutex_);
    // Erasing alone would not reach an open stream, which holds its own pointer to the session.
    session->ended = true;
    sessions_.erase(session_id);
    res.status = 202;
    return;
  }
  if (accept.find("text/event-stream") == std::string::npos)
    return plain(res, 406, "Not Acceptable: Client must accept text/event-stream");
  // The stream for messages the server starts; it sends none, only keep-alive comments, until the
  // session ends or the client goes away.
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // One call of the provider serves the whole stream and occupies its thread until then. The
  // captured pointer keeps the session alive after it is erased, but the service is captured as a
  // bare this and must outlive the stream.
  res.set_chunked_content_provider("text/event-stream", [this, session](size_t, httplib::DataSink& sink) {
    std::string retry = fmt::format("retry: {}\n\n", kMcpRetryMs);
    if (!sink.write(retry.data(), retry.size())) return false;
    // The tick limits how long an ended session or a departed client goes unnoticed; a keep-alive
    // is due about every 60 ticks.
    const auto tick = std::chrono::milliseconds(250);
    auto next_ping = std::chrono::steady_clock::now() + kMcpStreamKeepAlive;
    for (;;) {
      std::this_thread::sleep_for(tick);
      {
        std::shared_lock lock(sessions_mutex_);
        // The stream never renews last_active, so a client that only listens is cut off after the
        // idle limit unless it also sends requests.
        if (session->ended || std::chrono::steady_clock::now() - session->last_active > kMcpSessionIdle) break;
      }
      if (!sink.is_writable()) return false;
      if (std::chrono::steady_clock::now() >= next_ping) {
        static constexpr char kPing[] = ": keep-alive\n\n";
        if (!sink.write(kPing, sizeof kPing - 1)) return false;
        // Stepping from the planned time, not from now, keeps small delays from adding up.
        next_ping += kMcpStreamKeepAlive;
      }
    }
    sink.done();
    return true;
  });
}

}  // namespace nv::api
