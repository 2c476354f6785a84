/*
 * Looks up the sync root stored for a database and turns both a failed lookup and an unset root
 * into error text.
 */
#include "device_sync/sync_root.hpp"

#include "db/core/error.hpp"
#include "db/files/watch_roots.hpp"

namespace device_sync {

std::expected<std::string, std::string> require_sync_root(const std::string& db_path) {
  auto root = db::get_device_sync_root(db_path);
  if (!root) return std::unexpected(db::fmt_db_error_redacted(root.error()));
  if (!*root) return std::unexpected(std::string("no watch root configured yet"));
  return **root;
}

}  // namespace device_sync
