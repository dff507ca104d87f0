// The paired devices of the local API: the statements on the table api_devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/sqlite.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "core/util.h"

namespace nv::db {

// A pairing that no device used (no name, never seen) stops working this long after its creation.
inline constexpr int kPendingPairingSeconds = 600;

struct ApiDevice {
  std::string id;
  std::optional<std::string> name;
  std::string created_at;
  std::optional<std::string> last_seen_at;
  bool operator==(const ApiDevice&) const = default;
};

// {"id","name","createdAt","lastSeenAt"} in this order.
Json device_json(const ApiDevice& device);

// Prunes expired pending pairings first, then stores the new device with the current time.
Status insert_device(Database& db, std::string_view id, std::string_view token_hash);
// The device whose token has this digest, with its last_seen_at refreshed to `now`, under one hold of the
// lock. A pending pairing older than kPendingPairingSeconds is not found (and not refreshed).
Result<std::optional<ApiDevice>> find_device_by_token(Database& db, std::string_view token_hash,
                                                      SystemTime now = std::chrono::system_clock::now());
Status rename_device(Database& db, std::string_view id, std::string_view name);
// Oldest pairing first.
Result<std::vector<ApiDevice>> list_devices(Database& db);
Status delete_device(Database& db, std::string_view id);
Status prune_pending_devices(Database& db, SystemTime now = std::chrono::system_clock::now());

}  // namespace nv::db
