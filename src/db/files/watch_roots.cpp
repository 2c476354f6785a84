/*
 * Keeps the list of watched folders in the watch_roots table and picks one of them for particular
 * uses. Folders are added after a check against the enabled ones for overlap, and list_watch_roots
 * supplies the rows, oldest first, on which the other lookups build. The device-sync folder is
 * stored as an app setting holding a root_id and is matched against the current list on each read,
 * so a stale setting falls back instead of naming a folder no longer listed.
 */
#include "db/files/watch_roots.hpp"

#include <filesystem>

#include "db/core/store_support.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace db {

namespace {

bool is_existing_directory(const std::string& path) {
  // Passing an error_code makes an unreadable path count as absent instead of throwing.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

DbError not_text(const char* column) {
  return DbError::query(std::string("Invalid column type for ") + column + " in watch_roots");
}

}  // namespace

void to_json(util::Json& out, const WatchRoot& root) {
  out = util::Json::object();
  out["root_id"] = root.root_id;
  out["label"] = root.label ? util::Json(*root.label) : util::Json(nullptr);
  out["added_at"] = root.added_at;
  out["enabled"] = root.enabled;
  out["missing"] = root.missing;
}

// Only root_id is required and throws when absent. The other fields have defaults, and a label
// that is not a string reads as none.
void from_json(const util::Json& in, WatchRoot& root) {
  root.root_id = in.at("root_id").get<std::string>();
  const auto label = in.find("label");
  root.label = label != in.end() && label->is_string() ? std::optional(label->get<std::string>()) : std::nullopt;
  root.added_at = in.value("added_at", std::string());
  root.enabled = in.value("enabled", true);
  root.missing = in.value("missing", false);
}

// "/a/b//" becomes "/a/b"; the length test keeps "/" from becoming empty.
std::string watch_root_id(std::string_view folder) {
  std::string id(folder);
  while (id.size() > 1 && id.back() == '/') id.pop_back();
  return id;
}

DbResult<util::Json> add_watch_root(const std::string& db_path, std::string_view folder,
                                    std::optional<std::string> label) {
  const std::string root_id = watch_root_id(folder);
  if (!is_existing_directory(root_id)) {
    return std::unexpected(DbError::query("'" + root_id + "' is not an existing directory"));
  }
  const auto rows = VTRY(list_watch_roots(db_path));
  for (const auto& row : rows) {
    if (!row.enabled) continue;
    const std::string& existing = row.root_id;
    // Tested both ways: with /data watched, /data/a is refused, and with /data/a watched, /data is
    // refused. Disabled rows do not block a new folder.
    if (util::path_is_within(existing, root_id) || util::path_is_within(root_id, existing)) {
      return std::unexpected(
          DbError::query("'" + root_id + "' overlaps with the already-watched directory '" + existing + "'"));
    }
  }
  std::string chosen;
  if (label) {
    chosen = *label;
  } else {
    const std::string name = std::filesystem::path(root_id).filename().string();
    // The root "/" has no last component and ".." says nothing to a reader, so both use the full
    // path as label.
    chosen = (name.empty() || name == "..") ? root_id : name;
  }
  auto conn = VTRY(open_store(db_path));
  // REPLACE deletes a conflicting row before inserting, so adding a disabled folder again enables
  // it; columns not named here take their defaults.
  auto stmt =
      VTRY(conn.prepare("INSERT OR REPLACE INTO watch_roots (root_id, label, enabled, missing) VALUES (?, ?, 1, 0)"));
  VTRY_VOID(stmt.bind_all(root_id, chosen));
  VTRY_VOID(stmt.run());
  util::Json out = util::Json::object();
  out["root_id"] = root_id;
  out["label"] = chosen;
  return out;
}

DbResult<std::vector<WatchRoot>> list_watch_roots(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt =
      VTRY(conn.prepare("SELECT root_id, label, added_at, enabled, missing FROM watch_roots ORDER BY added_at ASC"));
  std::vector<WatchRoot> rows;
  while (VTRY(stmt.step())) {
    // A null in a required column fails the whole listing rather than skipping the row; only the
    // label may be null.
    if (stmt.is_null(0)) return std::unexpected(not_text("root_id"));
    if (stmt.is_null(2)) return std::unexpected(not_text("added_at"));
    rows.push_back({stmt.column_text(0), stmt.column_optional_text(1), stmt.column_text(2), stmt.column_int(3) != 0,
                    stmt.column_int(4) != 0});
  }
  return rows;
}

DbResult<void> set_watch_root_missing(const std::string& db_path, std::string_view root_id, bool missing) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("UPDATE watch_roots SET missing = ? WHERE root_id = ?"));
  VTRY_VOID(stmt.bind_all(missing ? 1 : 0, std::string(root_id)));
  return stmt.run();
}

namespace {

// The root_id texts of the enabled rows whose directory exists now, in order.
std::vector<std::string> collect_enabled_root_ids(const std::vector<WatchRoot>& roots) {
  std::vector<std::string> ids;
  for (const auto& root : roots) {
    if (root.enabled && is_existing_directory(root.root_id)) ids.push_back(root.root_id);
  }
  return ids;
}

}  // namespace

std::vector<std::string> watch_root_ids(const std::vector<WatchRoot>& roots) {
  std::vector<std::string> ids;
  ids.reserve(roots.size());
  for (const auto& root : roots) ids.push_back(root.root_id);
  return ids;
}

DbResult<void> set_device_sync_root(const std::string& db_path, const std::string& root_id) {
  const auto roots = VTRY(list_watch_roots(db_path));
  for (const auto& root : roots) {
    if (!util::same_path(root.root_id, root_id)) continue;
    if (!root.enabled) return std::unexpected(DbError::query("'" + root.root_id + "' is disabled"));
    std::error_code ec;
    if (!std::filesystem::is_directory(root.root_id, ec)) {
      return std::unexpected(
          DbError::query("'" + root.root_id + "' is not available right now (is the drive connected?)"));
    }
    // The row's own spelling is stored, not the caller's, so the setting agrees with the list.
    return set_app_setting(db_path, "device_sync_root", root.root_id);
  }
  return std::unexpected(DbError::query("'" + root_id + "' is not a watch folder"));
}

DbResult<std::optional<std::string>> get_device_sync_root(const std::string& db_path) {
  const auto roots = VTRY(list_watch_roots(db_path));
  const auto setting = VTRY(get_app_setting(db_path, "device_sync_root"));
  const std::vector<std::string> ids = watch_root_ids(roots);
  if (setting) {
    for (const auto& id : ids) {
      if (util::same_path(id, *setting)) return std::optional<std::string>(id);
    }
  }
  // Without a usable setting the oldest folder is returned, or none when the list is empty. Unlike
  // primary_watch_root, this does not ask whether the folder is enabled or exists.
  if (ids.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(ids.front());
}

// Tries the preferred folder, then the device-sync folder, then the oldest, among folders that are
// enabled and exist now. With no such folder, or when the list cannot be read, the preferred text
// comes back unchecked, so the result may be empty or name an absent folder.
std::string primary_watch_root(const std::string& db_path, std::string_view preferred) {
  auto rows = list_watch_roots(db_path);
  const auto ids = collect_enabled_root_ids(rows ? *rows : std::vector<WatchRoot>{});
  if (ids.empty()) return std::string(preferred);
  if (!util::trim(preferred).empty()) {
    const std::string wanted = util::normalize_path(preferred);
    for (const auto& id : ids) {
      // The caller's own spelling is returned, not the stored one.
      if (util::normalize_path(id) == wanted) return std::string(preferred);
    }
  }
  // The sync folder may be disabled or absent, so it counts only if it is also among the usable
  // ids; a failed lookup just moves on to the oldest.
  if (auto sync_root = get_device_sync_root(db_path); sync_root && *sync_root) {
    for (const auto& id : ids) {
      if (util::same_path(id, **sync_root)) return id;
    }
  }
  return ids.front();
}

}  // namespace db
