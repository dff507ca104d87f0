// Device commands over the api_devices statements.
#include "app/api/device_commands.h"

#include "app/database/devices.h"
#include "app/state.h"

namespace nv::api {

// Lists the paired devices as JSON and revokes one by id, passing database errors back unchanged.
// The change event follows only a successful delete, so listeners that reload find the device
// gone.
Result<Json> api_list_devices(AppState& state) {
  auto devices = db::list_devices(*state.db);
  if (!devices) return tl::unexpected(devices.error());
  Json out = Json::array();
  for (const auto& d : *devices) out.push_back(db::device_json(d));
  return out;
}

Status api_revoke_device(AppState& state, std::string_view id) {
  if (auto s = db::delete_device(*state.db, id); !s) return s;
  invalidate(*state.events, {Domain::ApiDevices});
  return {};
}

}  // namespace nv::api
