// API tokens and bearer authentication: the local token held in memory, device tokens stored only as
// SHA-256 digests in api_devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/database/devices.h"

namespace nv {
class AppState;
}

namespace nv::api {

// "qnv_" and 64 lower-case hexadecimal digits (two random UUID v4 values).
std::string new_api_token();
// SHA-256 as 64 lower-case hexadecimal digits.
std::string hash_token(std::string_view bytes);
// Whether a presented token has the form new_api_token makes.
bool has_token_form(std::string_view token);

// Who is calling: no device for the local token holder, else the paired device as read by this request.
struct Caller {
  std::optional<db::ApiDevice> device;
};

enum class AuthFailure { Unauthorized, LookupFailed };  // 401, 500

// Checks the first Authorization header value (null when there is none). The local token is compared
// in memory in constant time; a device token of the right form is looked up (refreshing its
// last_seen_at); a token of any other form is refused before the database is touched.
tl::expected<Caller, AuthFailure> authenticate(const std::string* authorization, std::string_view local_token,
                                               AppState* state);

}  // namespace nv::api
