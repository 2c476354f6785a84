// The Multi-Device Sync section: switching device sync on and off, this
// device's id, pairing in both directions, the paired devices and the folder
// that syncs.
#include "db/files/watch_roots.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/node.hpp"
#include "device_sync/pairing_protocol.hpp"
#include "device_sync/session.hpp"
#include "ingestion/watch/rescan.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"

namespace app {

using util::Json;

// The setting is stored only after sync has started, so a failed start leaves the earlier choice
// in place for cmd_resume_device_sync_if_enabled.
CommandResult cmd_enable_device_sync(const Json&, const CommandContext& ctx) {
  const auto paths = copy_paths(ctx);
  if (auto started = device_sync::start_device_sync(paths.db_path); !started) return std::unexpected(started.error());
  (void)db::set_device_sync_enabled(paths.db_path, true);
  return Json(nullptr);
}

// Stops sync for this run, then stores the choice, so that a later resume finds it off and starts
// nothing.
CommandResult cmd_disable_device_sync(const Json&, const CommandContext& ctx) {
  device_sync::stop_device_sync();
  const auto paths = copy_paths(ctx);
  (void)db::set_device_sync_enabled(paths.db_path, false);
  return Json(nullptr);
}

// Has three outcomes: false when the setting is off or cannot be read, true when sync was started,
// and an error when the start failed. It only reads the setting, so after a failed start the next
// call tries again.
CommandResult cmd_resume_device_sync_if_enabled(const Json&, const CommandContext& ctx) {
  const auto paths = copy_paths(ctx);
  if (!db::get_device_sync_enabled(paths.db_path).value_or(false)) return Json(false);
  if (auto started = device_sync::start_device_sync(paths.db_path); !started) return std::unexpected(started.error());
  return Json(true);
}

CommandResult cmd_get_device_sync_status(const Json&, const CommandContext&) {
  return device_sync::get_device_sync_status();
}

CommandResult cmd_start_device_pairing(const Json&, const CommandContext&) {
  return device_sync::start_device_pairing();
}

CommandResult cmd_pair_device(const Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(code, args::text(args, "pair_device", "code"));
  VELMORANT_ARG(label, args::optional_text(args, "pair_device", "label"));
  const auto paths = copy_paths(ctx);
  // Pairing by code needs sync to be running already. Without a running node its error is
  // returned, and nothing is started on the user's behalf.
  auto node = device_sync::running_node();
  if (!node) return std::unexpected(node.error());
  return device_sync::pair_with_code(**node, paths.db_path, code, label);
}

CommandResult cmd_list_paired_devices(const Json&, const CommandContext& ctx) {
  return answer(db::list_paired_devices(copy_paths(ctx).db_path));
}

CommandResult cmd_unpair_device(const Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(device_id, args::text(args, "unpair_device", "deviceId"));
  return answer(db::unpair_device(copy_paths(ctx).db_path, device_id));
}

CommandResult cmd_sync_with_paired_device(const Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(device_id, args::text(args, "sync_with_paired_device", "deviceId"));
  return device_sync::sync_with_paired_device(copy_paths(ctx).db_path, device_id);
}

CommandResult cmd_get_device_sync_root(const Json&, const CommandContext& ctx) {
  auto root = db::get_device_sync_root(copy_paths(ctx).db_path);
  if (!root) return std::unexpected(db::fmt_db_error_redacted(root.error()));
  // Two layers are unwrapped: a failed read has already returned as an error, so an empty value
  // here means no folder is chosen and becomes null.
  return *root ? Json(**root) : Json(nullptr);
}

// The order matters: the new root is stored first, then the context follows the primary watch
// root, and the rescan comes last so that it works from the stored choice. A store that fails
// returns before the other two, leaving the watch path alone and starting no scan.
CommandResult cmd_set_device_sync_root(const Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(root_id, args::text(args, "set_device_sync_root", "rootId"));
  // Copied before follow_primary_watch_root runs, so its watch path may be out of date afterwards;
  // only db_path is used below.
  const auto paths = copy_paths(ctx);
  if (auto stored = db::set_device_sync_root(paths.db_path, root_id); !stored) return answer(std::move(stored));
  follow_primary_watch_root(ctx);
  // The rescan refreshes the manifest for the new folder.
  ingestion::start_vault_rescan(paths.db_path, ctx.app);
  return Json(nullptr);
}

}  // namespace app
