// The local API's commands: what the settings show of it, the LAN switch, pairing, and the paired
// devices.
#include "app/commands/api_commands.h"

#include "app/api/device_commands.h"
#include "app/api/lan.h"
#include "app/api/local_api.h"
#include "app/api/pairing.h"
#include "app/events.h"

namespace nv::app {

CommandResult api_info(CommandContext& c) {
  auto api = c.app->managed().get<ApiState>();
  if (!api) return Json(nullptr);
  return api::api_info_of(*api);
}

namespace {

TaskResult answer_switch(std::shared_ptr<AppHandle> app, std::shared_ptr<ApiState> api,
                         asio::awaitable<Status> work) {
  Status switched = co_await std::move(work);
  if (!switched) co_return tl::unexpected(switched.error());
  invalidate(app->events(), {Domain::Api});
  co_return api::api_info_of(*api);
}

}  // namespace

// Not a coroutine: the switch is queued here, while the command is dispatched, so quick switches
// take effect in the order they were made and the last one stands.
TaskResult api_set_lan(CommandContext& c, bool on) {
  auto api = c.app->managed().get<ApiState>();
  if (!api) return answered(fail(kApiNotRunning));
  return answer_switch(c.app, api, api::lan_set_enabled(c.runtime, api, on));
}

TaskResult api_pair_device(CommandContext& c) {
  auto work = api::pair_device(c.runtime, c.app);
  co_return co_await std::move(work);
}

TaskResult api_list_devices(CommandContext& c, std::shared_ptr<AppState> state) {
  auto work = c.runtime.run_blocking([state] { return api::api_list_devices(*state); });
  co_return co_await std::move(work);
}

TaskResult api_revoke_device(CommandContext& c, std::string id, std::shared_ptr<AppState> state) {
  auto work = c.runtime.run_blocking([state, id = std::move(id)]() -> Status { return api::api_revoke_device(*state, id); });
  Status revoked = co_await std::move(work);
  if (!revoked) co_return tl::unexpected(revoked.error());
  co_return Json(nullptr);
}

}  // namespace nv::app
