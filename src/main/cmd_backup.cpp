// Backup and restore of the database: a passphrase-keyed copy, and putting
// such a copy in place of the live database once the user confirms.
#include <optional>

#include "db/core/crypto.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "main/unfinished_backups.hpp"

namespace app {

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
  return *set_aside;
}

}  // namespace app
