// Statements on api_devices. Times are RFC 3339 text in UTC, which sorts in time order.
#include "app/database/devices.h"

namespace nv::db {
namespace {

// Holds the statements that carry a paired device from creation, through its first use, to
// removal. A row with neither a name nor a last_seen_at is pending, and pruning and token lookup
// judge its age against the same cutoff. Writes go through one helper that binds text parameters,
// and reads turn rows into ApiDevice by column name, so a SELECT has to name the columns listed
// here.
constexpr const char* kDeviceColumns = "id, name, created_at, last_seen_at";

// Reads all four columns before filling the result. A NULL id or created_at is an error, while a
// NULL name or last_seen_at becomes an empty optional.
Result<ApiDevice> device_from_row(const Row& row) {
  ApiDevice d;
  auto id = row.text("id");
  if (!id) return tl::unexpected(id.error());
  auto name = row.opt_text("name");
  if (!name) return tl::unexpected(name.error());
  auto created = row.text("created_at");
  if (!created) return tl::unexpected(created.error());
  auto seen = row.opt_text("last_seen_at");
  if (!seen) return tl::unexpected(seen.error());
  d.id = std::move(*id);
  d.name = std::move(*name);
  d.created_at = std::move(*created);
  d.last_seen_at = std::move(*seen);
  return d;
}

// With 600 seconds, a now of 12:10:00 gives 12:00:00: a pending row created at 11:59:59 has
// expired, one created at exactly 12:00:00 has not, because the SQL compares with a strict
// less-than.
std::string pending_cutoff(SystemTime now) { return rfc3339_utc(now - std::chrono::seconds(kPendingPairingSeconds)); }

// Runs one statement with text parameters ?1, ?2, ...
Status run(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  int i = 1;
  for (auto p : params) {
    if (auto b = stmt->bind(i++, p); !b) return b;
  }
  return stmt->run();
}

}  // namespace

Json device_json(const ApiDevice& d) {
  Json o = Json::object();
  o["id"] = d.id;
  o["name"] = d.name ? Json(*d.name) : Json(nullptr);
  o["createdAt"] = d.created_at;
  o["lastSeenAt"] = d.last_seen_at ? Json(*d.last_seen_at) : Json(nullptr);
  return o;
}

Status prune_pending_devices(Database& db, SystemTime now) {
  auto locked = db.lock();
  return run(locked.conn(),
             "DELETE FROM api_devices WHERE name IS NULL AND last_seen_at IS NULL AND created_at < ?1",
             {pending_cutoff(now)});
}

Status insert_device(Database& db, std::string_view id, std::string_view token_hash) {
  // The prune takes and releases the lock itself, before this function takes it for the insert. If
  // the prune fails, nothing is inserted.
  if (auto s = prune_pending_devices(db); !s) return s;
  auto locked = db.lock();
  // name and last_seen_at are left out and so start as NULL, which is what makes the row pending.
  // A token_hash already in the table breaks its UNIQUE rule and comes back as an error.
  return run(locked.conn(), "INSERT INTO api_devices (id, token_hash, created_at) VALUES (?1, ?2, ?3)",
             {id, token_hash, rfc3339_now()});
}

Result<std::optional<ApiDevice>> find_device_by_token(Database& db, std::string_view token_hash, SystemTime now) {
  // An expired pending pairing is refused at once, not only when the next prune removes it.
  const std::string usable =
      " AND NOT (name IS NULL AND last_seen_at IS NULL AND created_at < ?3)";
  auto locked = db.lock();
  // The update runs before the SELECT so that the device returned carries the new last_seen_at.
  // This first use also ends the pending state: from then on the age of the pairing no longer
  // matters.
  if (auto s = run(locked.conn(), "UPDATE api_devices SET last_seen_at = ?2 WHERE token_hash = ?1" + usable,
                   {token_hash, rfc3339_utc(now), pending_cutoff(now)});
      !s)
    return tl::unexpected(s.error());
  auto stmt = locked->prepare(fmt::format("SELECT {} FROM api_devices WHERE token_hash = ?1", kDeviceColumns));
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto b = stmt->bind(1, token_hash); !b) return tl::unexpected(b.error());
  auto has = stmt->step();
  if (!has) return tl::unexpected(has.error());
  if (!*has) return std::optional<ApiDevice>{};
  auto device = device_from_row(stmt->row());
  if (!device) return tl::unexpected(device.error());
  // Still pending after the update: the pairing expired unused.
  if (!device->name && !device->last_seen_at) return std::optional<ApiDevice>{};
  return std::optional<ApiDevice>(std::move(*device));
}

Status rename_device(Database& db, std::string_view id, std::string_view name) {
  auto locked = db.lock();
  // A name ends the pending state too, even for a device that was never seen. An unknown id
  // changes no row and still succeeds.
  return run(locked.conn(), "UPDATE api_devices SET name = ?2 WHERE id = ?1", {id, name});
}

Result<std::vector<ApiDevice>> list_devices(Database& db) {
  auto locked = db.lock();
  // Pending pairings are listed as well, including expired ones that no prune has removed yet.
  auto stmt = locked->prepare(fmt::format("SELECT {} FROM api_devices ORDER BY created_at", kDeviceColumns));
  if (!stmt) return tl::unexpected(stmt.error());
  std::vector<ApiDevice> out;
  for (;;) {
    auto has = stmt->step();
    if (!has) return tl::unexpected(has.error());
    if (!*has) break;
    auto d = device_from_row(stmt->row());
    if (!d) return tl::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Status delete_device(Database& db, std::string_view id) {
  auto locked = db.lock();
  return run(locked.conn(), "DELETE FROM api_devices WHERE id = ?1", {id});
}

}  // namespace nv::db
