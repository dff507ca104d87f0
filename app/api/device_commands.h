// The bodies of the interface's device commands: listing the paired devices and revoking one.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json_reader.h"

namespace nv {
class AppState;
}

namespace nv::api {

// api_list_devices: the devices, oldest pairing first, as [{"id","name","createdAt","lastSeenAt"}].
Result<Json> api_list_devices(AppState& state);
// api_revoke_device: deletes the device (an unknown id is no error) and announces "api-devices".
Status api_revoke_device(AppState& state, std::string_view id);

}  // namespace nv::api
