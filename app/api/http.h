// The local API's router: one value served by the loopback and the LAN listener. Paths and methods
// are matched here (not by the HTTP library), so unknown paths, wrong methods and HEAD answer exactly
// as the route table says, behind the authentication layers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/api/tools.h"
#include "app/app_handle.h"

namespace nv::api {

class McpService;

inline constexpr size_t kMaxToolBodyBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxMcpBodyBytes = 4 * 1024 * 1024;
inline constexpr int kSyncProtocolVersion = 1;

// A request as the router sees it. `body` is set when the request carried one (read by the server,
// at most kMaxMcpBodyBytes); `body_too_large` when it was longer.
struct ApiRequest {
  const httplib::Request& http;
  std::optional<std::string> body;
  bool body_too_large = false;
  size_t body_length = 0;  // the whole length, also past the part kept
};

class Router {
 public:
  Router(std::shared_ptr<app::AppHandle> app, std::string local_token, std::shared_ptr<McpService> mcp);
  // Answers one request; runs on the HTTP server's connection thread.
  void handle(ApiRequest& req, httplib::Response& res) const;

 private:
  std::shared_ptr<app::AppHandle> app_;
  std::string token_;
  std::shared_ptr<McpService> mcp_;
};

// http::build_router: the route table over the application handle, the local token and the MCP service.
std::shared_ptr<const Router> build_api_router(std::shared_ptr<app::AppHandle> app, std::string local_token,
                                               std::shared_ptr<McpService> mcp);

// http::run_tool_task: call_tool, with a failure of the run itself (an exception) reported apart.
struct ToolTaskOutcome {
  std::optional<ToolResult> result;  // none when the task failed
  std::string task_failure;
};
ToolTaskOutcome run_tool_task(app::AppHandle& app, std::string_view name, Json args);

// An HTTP server serving a router: keep-alive without a small request limit, a thread per connection
// that grows with the number of connections (event streams hold theirs), SO_REUSEADDR but never
// SO_REUSEPORT, so a taken port is noticed.
class ApiServer {
 public:
  explicit ApiServer(std::shared_ptr<const Router> router);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds host:port (0 for an ephemeral port); false with the system's error text in `error`.
  bool bind(const std::string& host, int port, std::string* error = nullptr);
  int port() const { return port_; }
  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  std::shared_ptr<const Router> router_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int listen_socket_ = -1;
};

}  // namespace nv::api
