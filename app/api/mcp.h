// The MCP server at /mcp: the streamable HTTP transport with sessions, answering initialize,
// tools/list and tools/call over the tool catalogue. Replies to requests are event streams.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/api/http.h"

namespace nv::api {

inline constexpr const char* kMcpProtocolVersion = "2025-11-25";
inline constexpr std::chrono::seconds kMcpSessionIdle{300};
inline constexpr std::chrono::seconds kMcpStreamKeepAlive{15};
inline constexpr int kMcpRetryMs = 3000;

class McpService {
 public:
  explicit McpService(std::shared_ptr<app::AppHandle> app);
  // One request below /mcp, after authentication.
  void handle(ApiRequest& req, httplib::Response& res);

 private:
  struct Session {
    std::chrono::steady_clock::time_point last_active;
    bool ended = false;
  };
  std::shared_ptr<Session> find_session(const std::string& id);
  Value answer(const Json& message);

  std::shared_ptr<app::AppHandle> app_;
  Value tools_;  // the tool descriptions, built once
  std::shared_mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

std::shared_ptr<McpService> build_mcp_service(std::shared_ptr<app::AppHandle> app);

}  // namespace nv::api
