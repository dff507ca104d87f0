// ApiState: the running local API as the shell manages it beside AppState.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace nv::api {
class Router;
class ApiServer;
}

namespace nv::app {

inline constexpr uint16_t kLoopbackPort = 47129;
inline constexpr uint16_t kLanPort = 47139;
inline constexpr const char* kApiNotRunning = "The local API is not running";

// Where the LAN listener listens and whether it is advertised. Tests outside a network namespace of
// their own keep it to the loopback interface and quiet.
struct LanOptions {
  std::string bind_host = "0.0.0.0";
  uint16_t port = kLanPort;  // tried first; an ephemeral port when it is taken
  bool advertise = true;
};

// The saved LAN setting (api_settings.json).
struct ApiSettings {
  bool lan = false;
};

// Certificate, key and the certificate's SHA-256 fingerprint for the LAN listener and the pairing.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

// The running LAN listener: its server (stopped through it) and its port.
struct LanServer {
  std::shared_ptr<api::ApiServer> server;
  uint16_t port = 0;
};

// One switch of LAN access as it was asked for, and its outcome once it ran.
struct LanSwitch {
  bool on = false;
  std::optional<Status> done;  // read and written only under LanSwitchQueue::running
};

// Switches of LAN access run one at a time, in the order they were asked for: each joins `waiting`
// when it is asked for, and the job that gets to run first runs every switch queued ahead of its own,
// in order, before its own. No job ever waits for another one's turn, so the blocking pool cannot
// fill up with switches waiting for one that is still queued behind them.
struct LanSwitchQueue {
  std::mutex mutex;  // guards `waiting`
  std::deque<std::shared_ptr<LanSwitch>> waiting;
  std::mutex running;  // held while switches run
};

struct ApiState {
  std::string token;                           // the local token
  std::filesystem::path data_dir;              // where api_settings.json lives
  TlsIdentity identity;
  std::shared_ptr<const api::Router> router;   // served unchanged by the loopback and the LAN listener
  std::mutex lan_mutex;
  std::optional<LanServer> lan;                // empty while LAN access is off
  std::mutex settings_mutex;
  ApiSettings settings;
  uint16_t port = 0;                           // the loopback port actually bound
  LanOptions lan_options;
  std::shared_ptr<api::ApiServer> loopback;    // serves for the life of the process
  LanSwitchQueue lan_switches;
};

}  // namespace nv::app
