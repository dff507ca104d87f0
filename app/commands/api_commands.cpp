// The local API's commands before the local API is built: no ApiState can be managed yet, so the
// commands answer as they do when the API did not start, and claim no pairing, switch or device change.
#include "app/commands/api_commands.h"

#include "app/commands/args.h"

namespace nv::app {

CommandResult api_info(CommandContext& c) {
  if (!c.app->managed().get<ApiState>()) return Json(nullptr);
  return fail(kApiNotRunning);
}

TaskResult api_set_lan(CommandContext&, bool) { co_return fail(kApiNotRunning); }

TaskResult api_pair_device(CommandContext&) { co_return fail(kApiNotRunning); }

TaskResult api_list_devices(CommandContext& c, std::shared_ptr<AppState>) {
  co_return fail(state_not_managed_text("api", c.call.name));
}

TaskResult api_revoke_device(CommandContext& c, std::string) {
  co_return fail(state_not_managed_text("api", c.call.name));
}

}  // namespace nv::app
