#pragma once
// The paired_devices table: this device's record of the user's other
// computers. A device is paired while its row exists with revoked_at NULL;
// unpairing stamps revoked_at and never deletes the row. Every time column is
// the database's CURRENT_TIMESTAMP. An absent optional address argument never
// erases a stored value. Each call opens its own connection.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db {

// Inserts the device, or refreshes an existing row (paired again when it was
// revoked); label, paired_at and last_synced_at of an existing row stay.
DbResult<void> upsert_paired_device(const std::string& db_path, const std::string& device_id,
                                    const std::optional<std::string>& label,
                                    const std::optional<std::string>& relay_url,
                                    const std::optional<std::string>& direct_addresses);

// Every paired device (device_id, label, paired_at, last_seen_at,
// last_synced_at, revoked_at), newest paired_at first, revoked included.
DbResult<std::vector<util::Json>> list_paired_devices(const std::string& db_path);

DbResult<bool> is_paired_device(const std::string& db_path, const std::string& device_id);

// Stamps revoked_at once; a second unpair keeps the first time.
DbResult<void> unpair_device(const std::string& db_path, const std::string& device_id);

struct StoredPeerAddresses {
  std::optional<std::string> relay_url;
  std::optional<std::string> direct_addresses;
};
// The stored address texts of a paired (unrevoked) device; nothing without one.
DbResult<std::optional<StoredPeerAddresses>> paired_device_addresses(const std::string& db_path,
                                                                     const std::string& device_id);

// Refreshes the addresses of an unrevoked row only: it never pairs again.
DbResult<void> update_paired_device_addresses(const std::string& db_path, const std::string& device_id,
                                              const std::optional<std::string>& relay_url,
                                              const std::optional<std::string>& direct_addresses);

// Stamps last_synced_at, revoked rows included.
DbResult<void> touch_last_synced(const std::string& db_path, const std::string& device_id);

}  // namespace db
