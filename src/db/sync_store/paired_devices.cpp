/*
 * Keeps the record of paired devices: pairing inserts or revives a row, unpairing stamps it as
 * revoked, and address and time updates follow in between. The check for a pairing, the address
 * lookup and the address refresh all filter on revoked_at being NULL, so a revoked device looks
 * unknown to them. The listing and the sync stamp do not filter.
 */
#include "db/sync_store/paired_devices.hpp"

#include "db/core/store_support.hpp"

namespace db {

namespace {

// One write statement on its own connection; the count of changed rows is
// not part of these operations' results.
template <typename... Args>
DbResult<void> run_write(const std::string& db_path, const char* sql, const Args&... args) {
  // The arguments bind to the placeholders by position, so callers pass them in the order of the
  // SQL text, which can differ from the order of their own parameters.
  auto conn = VTRY(open_store(db_path));
  VTRY_VOID(run(conn, sql, args...));
  return {};
}

}  // namespace

// On a conflict, clearing revoked_at is what pairs a revoked device again. COALESCE keeps the
// stored address when the new one is NULL: with "r1" stored, an absent relay_url leaves "r1", but
// an empty string is not NULL and would replace it. The insert names no paired_at, so its value is
// left to the schema.
DbResult<void> upsert_paired_device(const std::string& db_path, const std::string& device_id,
                                    const std::optional<std::string>& label,
                                    const std::optional<std::string>& relay_url,
                                    const std::optional<std::string>& direct_addresses) {
  return run_write(db_path,
                   "INSERT INTO paired_devices (device_id, label, last_seen_at, relay_url, direct_addresses) "
                   "VALUES (?, ?, CURRENT_TIMESTAMP, ?, ?) ON CONFLICT(device_id) DO UPDATE SET "
                   "last_seen_at = CURRENT_TIMESTAMP, revoked_at = NULL, "
                   "relay_url = COALESCE(excluded.relay_url, paired_devices.relay_url), "
                   "direct_addresses = COALESCE(excluded.direct_addresses, paired_devices.direct_addresses)",
                   device_id, label, relay_url, direct_addresses);
}

DbResult<std::vector<util::Json>> list_paired_devices(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "SELECT device_id, label, paired_at, last_seen_at, last_synced_at, revoked_at FROM paired_devices "
      "ORDER BY paired_at DESC"));
  std::vector<util::Json> devices;
  while (VTRY(stmt.step())) {
    // One incomplete row fails the whole listing; it is not skipped.
    if (stmt.is_null(0) || stmt.is_null(2)) return std::unexpected(DbError::query("paired device row is incomplete"));
    util::Json device = util::Json::object();
    device["device_id"] = stmt.column_text(0);
    device["label"] = text_or_null(stmt, 1);
    device["paired_at"] = stmt.column_text(2);
    device["last_seen_at"] = text_or_null(stmt, 3);
    device["last_synced_at"] = text_or_null(stmt, 4);
    device["revoked_at"] = text_or_null(stmt, 5);
    devices.push_back(std::move(device));
  }
  return devices;
}

// An unknown device and a revoked one both give false; a failed query gives an error instead.
DbResult<bool> is_paired_device(const std::string& db_path, const std::string& device_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt =
      VTRY(conn.prepare("SELECT 1 FROM paired_devices WHERE device_id = ? AND revoked_at IS NULL"));
  VTRY_VOID(stmt.bind(1, device_id));
  // Through a named bool: a bare step() result would convert to true.
  const bool row = VTRY(stmt.step());
  return row;
}

// An unknown or already revoked device matches no row, and the call still succeeds.
DbResult<void> unpair_device(const std::string& db_path, const std::string& device_id) {
  return run_write(db_path,
                   "UPDATE paired_devices SET revoked_at = CURRENT_TIMESTAMP WHERE device_id = ? AND revoked_at IS NULL",
                   device_id);
}

// The outer optional is empty when there is no unrevoked row. A paired device with no stored
// addresses gives a present value whose two members are both empty.
DbResult<std::optional<StoredPeerAddresses>> paired_device_addresses(const std::string& db_path,
                                                                     const std::string& device_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "SELECT relay_url, direct_addresses FROM paired_devices WHERE device_id = ? AND revoked_at IS NULL"));
  VTRY_VOID(stmt.bind(1, device_id));
  if (!VTRY(stmt.step())) return std::optional<StoredPeerAddresses>{};
  return std::optional<StoredPeerAddresses>(
      StoredPeerAddresses{stmt.column_optional_text(0), stmt.column_optional_text(1)});
}

// Also moves last_seen_at forward, even when both addresses are absent. The device id is bound
// last because its placeholder stands in the WHERE clause.
DbResult<void> update_paired_device_addresses(const std::string& db_path, const std::string& device_id,
                                              const std::optional<std::string>& relay_url,
                                              const std::optional<std::string>& direct_addresses) {
  return run_write(db_path,
                   "UPDATE paired_devices SET relay_url = COALESCE(?, relay_url), "
                   "direct_addresses = COALESCE(?, direct_addresses), last_seen_at = CURRENT_TIMESTAMP "
                   "WHERE device_id = ? AND revoked_at IS NULL",
                   relay_url, direct_addresses, device_id);
}

// Has no revoked_at filter, so a device unpaired while a sync was running still gets its stamp. An
// unknown id changes nothing and is no error.
DbResult<void> touch_last_synced(const std::string& db_path, const std::string& device_id) {
  return run_write(db_path, "UPDATE paired_devices SET last_synced_at = CURRENT_TIMESTAMP WHERE device_id = ?",
                   device_id);
}

}  // namespace db
