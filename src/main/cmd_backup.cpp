// Backup and restore of the database: a passphrase-keyed copy, and putting
// such a copy in place of the live database once the user confirms.
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "db/core/crypto.hpp"
#include "db/graph/entities.hpp"
#include "db/graph/profile.hpp"
#include "db/schema.hpp"
#include "db/tasks/tasks.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "main/unfinished_backups.hpp"
#include "mirrors/profile.hpp"
#include "mirrors/tasks.hpp"
#include "util/console.hpp"

namespace app {

namespace {

// The restored file may come from an older version: its tables are brought
// up to this one's. Then the program's own files in the vault (profile.md,
// the task and outcome notes) follow the restored records, as its search
// state does: written for the records that are there, removed for those the
// restore took away. Files that name no record are the user's and stay.
void follow_restored_records(const CommandContext& ctx) {
  const auto paths = copy_paths(ctx);
  if (auto opened = db::open_database(paths.db_path); !opened) {
    util::console::err("Warning: the restored database did not open: " + db::fmt_db_error_redacted(opened.error()));
    return;
  }
  if (paths.watch_path.empty()) return;
  if (auto profile = db::get_entity(paths.db_path, db::kProfileEntityId); profile && *profile) {
    if (auto written = mirrors::write_profile_file(paths.watch_path, **profile); !written)
      util::console::err("Warning: " + written.error());
  }
  // Only records read whole tell which files belong to none; an id not among
  // them is looked up again, as a record may have come meanwhile.
  if (auto ids = rewrite_task_notes(paths.watch_path, paths.db_path)) {
    const auto task_known = [&](const std::string& id) {
      return ids->tasks.contains(id) || db::tasks::get_task(paths.db_path, id).has_value();
    };
    std::optional<db::DbResult<std::vector<util::Json>>> outcomes_now;
    const auto outcome_known = [&](const std::string& id) {
      if (ids->outcomes.contains(id)) return true;
      if (!outcomes_now) outcomes_now = db::tasks::list_all_outcomes(paths.db_path);
      // Unread, every outcome counts as there.
      if (!*outcomes_now) return true;
      return std::ranges::any_of(**outcomes_now,
                                 [&](const util::Json& o) { return o.contains("id") && o["id"] == id; });
    };
    const std::size_t removed = mirrors::remove_files_of_other_records(paths.watch_path, task_known, outcome_known);
    if (removed > 0)
      util::console::out(fmt::format("Removed {} task and outcome notes of records the restore took away", removed));
  }
}

}  // namespace

CommandResult cmd_backup_database(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(dest_path, args::text(args, "backup_database", "destPath"));
  VELMORANT_ARG(passphrase, args::text(args, "backup_database", "passphrase"));
  std::optional<UnfinishedBackup> in_progress;
  auto saved = db::crypto::backup_database(ctx.state->db_path(), dest_path, passphrase,
                                           [&](const std::string& copy) { in_progress.emplace(copy); });
  if (!saved) return std::unexpected(saved.error());
  return *saved;
}

CommandResult cmd_restore_database(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(source_path, args::text(args, "restore_database", "sourcePath"));
  VELMORANT_ARG(passphrase, args::text(args, "restore_database", "passphrase"));
  auto set_aside = db::crypto::restore_database(ctx.state->db_path(), source_path, passphrase, confirm_dialog);
  if (!set_aside) return std::unexpected(set_aside.error());
  follow_restored_records(ctx);
  return *set_aside;
}

}  // namespace app
