// The local API's commands as the command table calls them. `api_info` answers null and `api_set_lan`
// and `api_pair_device` fail with "The local API is not running" while no ApiState is managed; the
// bodies over a running API, and the device list and revocation, belong to the local API.
#pragma once

#include <memory>
#include <string>

#include "app/commands/context.h"
#include "app/managed_types.h"
#include "app/state.h"

namespace nv::app {

inline constexpr const char* kApiNotRunning = "The local API is not running";

CommandResult api_info(CommandContext& c);
TaskResult api_set_lan(CommandContext& c, bool on);
TaskResult api_pair_device(CommandContext& c);
TaskResult api_list_devices(CommandContext& c, std::shared_ptr<AppState> state);
TaskResult api_revoke_device(CommandContext& c, std::string id);

}  // namespace nv::app
