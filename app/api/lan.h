// Local network access: the router served over TLS beside the loopback listener, advertised by mDNS,
// switched on and off with its setting saved in api_settings.json.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "app/api/api_state.h"
#include "app/app_handle.h"
#include "app/runtime.h"
#include "core/error.h"

namespace nv::api {

inline constexpr const char* kLanTarget = "norvane_app_lib::api::lan";
inline constexpr const char* kServiceType = "_norvane._tcp.local.";
inline constexpr const char* kFallbackHostName = "norvane";

// Switches LAN access on or off and saves the choice. Switches run one at a time, in the order of the
// calls of this function: the call itself queues the switch, before its task is awaited. Switching on
// starts the TLS listener (and its mDNS advertising) when none runs; switching off stops both. When the
// setting cannot be saved nothing changes: a listener that was about to start is dropped, one that
// runs keeps running.
asio::awaitable<Status> lan_set_enabled(app::Runtime& runtime, std::shared_ptr<app::ApiState> state, bool on);

// At launch when LAN access was saved on: switches it on and logs a failure as "lan api: {}".
asio::awaitable<void> lan_start_task(std::shared_ptr<app::AppHandle> app);

// The running LAN listener's port, or none.
std::optional<uint16_t> lan_port(app::ApiState& state);
// This machine's address on its way out to the internet, found without sending anything; none
// without a route.
std::optional<std::string> lan_address();
// "hostname -s", trimmed; "norvane" when that gives nothing.
std::string short_host_name();

// The text of api_settings.json: "{\n  \"lan\": true\n}" without a final line end.
std::string settings_text(bool on);

// The LAN listener's TLS set-up from the identity's PEM texts: certificate, key, and ALPN offering
// only "http/1.1", the one protocol the listener speaks. Fails when either text holds nothing usable
// or the key does not belong to the certificate.
class TlsServerConfig {
 public:
  static Result<std::shared_ptr<const TlsServerConfig>> build(const std::string& cert_pem, const std::string& key_pem);
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  // Applies the configuration to a server context.
  bool apply(SSL_CTX& ctx) const;

 private:
  TlsServerConfig(X509* cert, EVP_PKEY* key) : cert_(cert), key_(key) {}
  X509* cert_;
  EVP_PKEY* key_;
};

}  // namespace nv::api
