// Start-up of the local API: the local token and the TLS identity kept in the data directory, the
// loopback listener, the saved LAN setting, and ApiState handed to the shell; and ApiInfo, what the
// settings show of the running API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/api_state.h"
#include "app/app_handle.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace nv::api {

inline constexpr const char* kApiTarget = "norvane_app_lib::api";
inline constexpr const char* kTokenFile = "api_token";
inline constexpr const char* kIdentityFolder = "api";
inline constexpr const char* kCertFile = "cert.pem";
inline constexpr const char* kKeyFile = "key.pem";
inline constexpr const char* kSettingsFile = "api_settings.json";

// The token in "api_token", trimmed; a missing, unreadable, non-UTF-8 or blank file is replaced by a
// new token, written without a line end into a file that is owner-only (0600) from its creation.
Result<std::string> load_or_create_api_token(const std::filesystem::path& data_dir);

// The certificate and key in "api/cert.pem" and "api/key.pem"; when either cannot be read as text, a
// new self-signed ECDSA P-256 certificate for "localhost" and "norvane.local" replaces both, the key
// file owner-only from its creation. A certificate whose body is not canonical base64 is an error.
Result<app::TlsIdentity> load_or_create_tls_identity(const std::filesystem::path& data_dir);

// SHA-256 of the certificate's DER (its PEM body decoded by decode_base64_strict) in hexadecimal.
Result<std::string> certificate_fingerprint(std::string_view cert_pem);

// Standard base64 (RFC 4648, "+" and "/"), canonical "=" padding required, nothing else allowed: no
// white space, no missing or extra padding, no bits set past the data in the last group.
Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text);

// {"lan": boolean}: the key required and given once, other keys ignored, nothing after the value.
Result<app::ApiSettings> deserialize_settings(std::string_view text);

struct LocalApiOptions {
  uint16_t loopback_port = app::kLoopbackPort;  // tried first; an ephemeral port when it is taken
  app::LanOptions lan;
};

// Sets up the token, the identity and the loopback listener, hands ApiState to the shell and starts
// serving, and switches LAN access on when it was saved on. Never fails: a step that cannot be done
// is logged and the application runs without the local API.
void start_local_api(const std::shared_ptr<app::AppHandle>& app, const std::filesystem::path& data_dir,
                     const LocalApiOptions& options = {});

// ApiInfo: {"baseUrl","mcpUrl","token","lan":{"enabled","port","host","fingerprint"}}.
Json api_info_of(app::ApiState& state);

}  // namespace nv::api
