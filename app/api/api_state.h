// ApiState: the running local API as the shell manages it beside AppState.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nv::api {
class Router;
}

namespace nv::app {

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
  std::shared_ptr<void> server;
  uint16_t port = 0;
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
};

}  // namespace nv::app
