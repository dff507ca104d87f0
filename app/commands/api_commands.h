// The local API's commands as the command table calls them. `api_info` answers null and `api_set_lan`
// and `api_pair_device` fail with "The local API is not running" while no ApiState is managed; the
// device list and revocation work on the library either way.
#pragma once

#include <memory>
#include <string>

#include "app/commands/context.h"
#include "app/api/api_state.h"
#include "app/managed_types.h"
#include "app/state.h"

namespace nv::app {

CommandResult api_info(CommandContext& c);
TaskResult api_set_lan(CommandContext& c, bool on);
TaskResult api_pair_device(CommandContext& c);
TaskResult api_list_devices(CommandContext& c, std::shared_ptr<AppState> state);
TaskResult api_revoke_device(CommandContext& c, std::string id, std::shared_ptr<AppState> state);

}  // namespace nv::app
