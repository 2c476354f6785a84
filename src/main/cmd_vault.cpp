// Vault, watch-root and file commands: the database and the watcher at start,
// the watched folders, what is indexed, wiping the index, and opening files,
// folders and addresses for the user.
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "db/clear_data.hpp"
#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "db/core/maintenance.hpp"
#include "db/files/file_inventory.hpp"
#include "db/files/watch_roots.hpp"
#include "db/graph/entities.hpp"
#include "db/graph/profile.hpp"
#include "db/schema.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/tasks/tasks.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "ingestion/watch/rescan.hpp"
#include "main/background_threads.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "mirrors/profile.hpp"
#include "mirrors/profile_seed.hpp"
#include "mirrors/tasks.hpp"
#include "platform/known_folders.hpp"
#include "platform/last_config.hpp"
#include "platform/vault_data_changed.hpp"
#include "util/console.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;

namespace app {

namespace {

constexpr std::string_view kClearTitle = "Clear Database";
// The user agrees to exactly this text, so it has to change whenever db::clear_all_data or the
// steps of cmd_clear_database remove or keep something else.
constexpr std::string_view kClearMessage =
    "This will permanently clear indexed documents, embeddings, knowledge-graph data, timeline events, facts, job "
    "postings, and cached file data. Tasks and outcomes are preserved, including their graph entities and outcome "
    "links; the user profile is reset. Velmorant will start a full rescan from scratch. If device sync is enabled, "
    "tombstones will tell paired devices to remove the cleared facts and job postings. Deleted indexed data cannot "
    "be recovered. Continue?";

// For store calls that already answer JSON; the template below builds an array from a list of
// rows, and an empty list becomes an empty array.
CommandResult from_db(db::DbResult<util::Json> result) {
  if (!result) return std::unexpected(db::fmt_db_error_redacted(result.error()));
  return std::move(*result);
}

// Rows are JSON values or records with to_json.
template <typename Row>
CommandResult from_db(db::DbResult<std::vector<Row>> result) {
  if (!result) return std::unexpected(db::fmt_db_error_redacted(result.error()));
  util::Json array = util::Json::array();
  for (auto& row : *result) array.push_back(util::Json(std::move(row)));
  return array;
}

// The error_code form does not throw on a file system error, so a path that cannot be examined
// counts as no regular file.
bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// True when every component of `root` leads `file` (both canonical).
bool path_within(const fs::path& file, const fs::path& root) {
  // Compares whole components, not characters: with the root /a/b, the file /a/b/c.md is inside,
  // while /a/bc/d.md is not, because "bc" differs from "b". A plain text prefix test would accept
  // both.
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

// A path as the user typed it: "~" and "~/..." stand for the home folder; any
// other path must be absolute (a relative one would depend on where the
// program happened to start).
[[nodiscard]] std::expected<std::string, std::string> user_path(const std::string& typed, std::string_view what) {
  // With HOME set to /home/me, "~/Vault" becomes "/home/me/Vault" and "~" becomes "/home/me".
  // "~other/x" is not expanded and is refused like any relative path. The messages quote what the
  // user typed, not the expanded form.
  std::string path = typed;
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return std::unexpected(fmt::format("The {} '{}' starts with ~ but no home folder is known; type the full path.",
                                         what, typed));
    }
    // Drops just the tilde; the slash after it stays and joins the two parts.
    path = std::string(home) + path.substr(1);
  }
  // Tested after the expansion, so a HOME that is itself relative is refused as well.
  if (!path.starts_with("/")) {
    return std::unexpected(fmt::format(
        "The {} '{}' is not a full path. Type it from the root, starting with / (or ~/ for your home folder).", what,
        typed));
  }
  return path;
}

}  // namespace

// Writes a note for each task and each outcome in the store and answers the ids it saw. A note
// that cannot be written is a warning and its id still counts, so the sets tell what the store
// holds, not what was written. When the store cannot be read the answer is empty, so that a caller
// does not take a partial list for the full one; notes written up to then stay.
std::optional<TaskNoteIds> rewrite_task_notes(const std::string& folder, const std::string& db_path) {
  constexpr std::uint64_t kPage = 100;
  TaskNoteIds ids;
  std::map<std::string, std::string> titles;  // task id -> title, for the outcome notes
  // Goes on until a page comes back short. With 250 tasks the pages hold 100, 100 and 50 and the
  // third ends the loop; with 200 a third, empty page does. kPage must therefore not exceed what
  // the store returns at once, or the first page would already look like the last.
  for (std::uint64_t offset = 0;; offset += kPage) {
    auto page = db::tasks::get_tasks(db_path, std::nullopt, kPage, offset);
    if (!page) {
      util::console::err("Warning: could not read the tasks to write their notes: " +
                         db::fmt_db_error_redacted(page.error()));
      return std::nullopt;
    }
    const auto& tasks = (*page)["tasks"];
    for (const auto& task : tasks) {
      if (task.contains("id") && task["id"].is_string()) ids.tasks.insert(task["id"].get<std::string>());
      if (task.contains("id") && task["id"].is_string() && task.contains("title") && task["title"].is_string())
        titles[task["id"].get<std::string>()] = task["title"].get<std::string>();
      if (auto written = mirrors::write_task_file(folder, task); !written)
        util::console::err("Warning: " + written.error());
    }
    if (tasks.size() < kPage) break;
  }
  // Comes after the tasks because the outcome notes need the titles collected above.
  auto outcomes = db::tasks::list_all_outcomes(db_path);
  if (!outcomes) {
    util::console::err("Warning: could not read the outcomes to write their notes: " +
                       db::fmt_db_error_redacted(outcomes.error()));
    return std::nullopt;
  }
  for (const auto& outcome : *outcomes) {
    // A missing or non-text task_id becomes an empty id. An outcome whose task has no known title
    // still gets a note, under "Unknown Task".
    const std::string task_id = outcome.value("task_id", util::Json()).is_string() ? outcome["task_id"].get<std::string>() : "";
    const auto title = titles.find(task_id);
    ids.outcomes.insert(outcome["id"].get<std::string>());
    if (auto written = mirrors::write_outcome_file(folder, outcome["id"].get<std::string>(), outcome,
                                                       title == titles.end() ? "Unknown Task" : title->second);
        !written)
      util::console::err("Warning: " + written.error());
  }
  return ids;
}

// Called after the set of watch roots has changed, to move the program's own files to the folder
// that is now primary. The state is changed first, then the saved configuration, and then the
// profile and the task notes are written in the new folder. Nothing here removes files from the
// old one.
void follow_primary_watch_root(const CommandContext& ctx) {
  const auto paths = copy_paths(ctx);
  // The folder that syncs is the one the program writes in.
  std::string preferred = paths.watch_path;
  // The sync folder is preferred if one is set and can be read; otherwise the present folder is.
  // This is a wish: primary_watch_root has the last word.
  if (auto sync_root = db::get_device_sync_root(paths.db_path); sync_root && *sync_root) preferred = **sync_root;
  const auto chosen = db::primary_watch_root(paths.db_path, preferred);
  // Spares the configuration and all the notes a rewrite when the primary folder is still the
  // same.
  if (chosen == paths.watch_path) return;
  ctx.state->set_watch_path(chosen);
  platform::save_last_config(paths.db_path, chosen, paths.mcp_port);
  mirrors::seed_profile_md(chosen, paths.db_path);
  (void)rewrite_task_notes(chosen, paths.db_path);
  util::console::out(fmt::format("The program's files are now written in '{}'", chosen));
}

CommandResult cmd_init_database(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(typed, args::text(args, "init_database", "dbPath"));
  auto resolved = user_path(typed, "database path");
  if (!resolved) return std::unexpected(resolved.error());
  const std::string db_path = std::move(*resolved);
  // Done before the state changes, so if the folder cannot be prepared the program stays on its
  // present database.
  if (auto folder = ensure_database_folder(db_path); !folder) return std::unexpected(folder.error());
  // The database becomes the current one before it is opened: a failed open
  // still leaves the UI and the connector pointed at the path the user chose.
  ctx.state->set_db_path(db_path);
  if (auto ready = db::init_database(db_path); !ready) return std::unexpected(ready.error());
  return "Database initialized at: " + db_path;
}

CommandResult cmd_start_file_watcher(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(typed, args::text(args, "start_file_watcher", "watchPath"));
  VELMORANT_ARG(persist, args::optional_flag(args, "start_file_watcher", "persist"));
  auto resolved = user_path(typed, "files folder");
  if (!resolved) return std::unexpected(resolved.error());
  const std::string watch_path = std::move(*resolved);
  const auto paths = copy_paths(ctx);
  // The folder sent by the UI is a preference, and the database may answer with another. That
  // makes the order of calls matter: cmd_init_database has to set the current database first, or
  // the question goes to the wrong one.
  const auto chosen = db::primary_watch_root(paths.db_path, watch_path);
  if (chosen != watch_path) {
    util::console::out(fmt::format("Using this database's own files folder '{}' instead of the remembered '{}'",
                                   chosen, watch_path));
  }
  ctx.state->set_watch_path(chosen);
  // Remembering the choice is the default; the caller has to send persist as false to leave the
  // saved configuration alone.
  if (persist.value_or(true)) platform::save_last_config(paths.db_path, chosen, paths.mcp_port);
  // Gets the chosen folder, not the requested one. The command answers once the thread has been
  // asked for, so success does not mean that the folder has been read.
  spawn_file_watcher_thread(chosen, paths.db_path, ctx.app);
  return "File watcher started successfully";
}

CommandResult cmd_rescan_vault(const util::Json&, const CommandContext& ctx) {
  const auto paths = copy_paths(ctx);
  // The rescan is given the database and no folder; the watch path appears just in the message.
  ingestion::start_vault_rescan(paths.db_path, ctx.app);
  return "Rescanning vault at: " + paths.watch_path;
}

CommandResult cmd_get_active_watch_path(const util::Json&, const CommandContext& ctx) {
  return ctx.state->watch_path();
}

CommandResult cmd_add_watch_root(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(path, args::text(args, "add_watch_root", "path"));
  return from_db(ingestion::add_watch_root(ctx.state->db_path(), path, ctx.app));
}

CommandResult cmd_remove_watch_root(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(root_id, args::text(args, "remove_watch_root", "rootId"));
  auto removed = ingestion::unwatch_root(ctx.state->db_path(), root_id);
  if (!removed) return std::unexpected(db::fmt_db_error_redacted(removed.error()));
  // The removed root may have been the one the program writes in, so the primary folder is chosen
  // anew. This has to follow the removal, or the old root could be chosen again.
  follow_primary_watch_root(ctx);
  return *removed;
}

CommandResult cmd_list_watch_roots(const util::Json&, const CommandContext& ctx) {
  return from_db(db::list_watch_roots(ctx.state->db_path()));
}

CommandResult cmd_get_ingested_files(const util::Json&, const CommandContext& ctx) {
  return from_db(db::list_ingested_files(ctx.state->db_path()));
}

CommandResult cmd_get_file_chunks(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(file_path, args::text(args, "get_file_chunks", "filePath"));
  // The path is matched as stored: the Files page passes the form it listed.
  auto conn = db::open_connection(ctx.state->db_path());
  if (!conn) return std::unexpected(conn.error().message);
  // The path is bound as a value, so quotes in a file name do no harm to the statement. Rows come
  // in rowid order to give the UI a stable sequence.
  auto stmt = conn->prepare("SELECT chunk_id, content, created_at FROM embeddings WHERE source_file = ? ORDER BY rowid ASC");
  if (!stmt) return std::unexpected(stmt.error().message);
  if (auto bound = stmt->bind(1, file_path); !bound) return std::unexpected(bound.error().message);
  util::Json chunks = util::Json::array();
  while (true) {
    // A step has three outcomes: an error ends the command and drops the chunks read so far, false
    // means there are no more rows, and true means a row is ready. A path without chunks therefore
    // gives an empty array, not an error.
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) break;
    util::Json chunk = util::Json::object();
    chunk["chunk_id"] = stmt->column_text(0);
    chunk["content"] = stmt->column_text(1);
    chunk["created_at"] = stmt->column_text(2);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

CommandResult cmd_clear_database(const util::Json&, const CommandContext& ctx) {
  // Comes before anything is touched. A refusal is answered as an error, so the UI does not
  // mistake it for a finished wipe.
  if (!confirm_dialog(std::string(kClearTitle), std::string(kClearMessage))) {
    return std::unexpected(std::string("Clear database cancelled: not confirmed."));
  }
  const auto paths = copy_paths(ctx);
  // A failed wipe ends the command here, so the exported facts file stays and no rescan starts.
  if (auto cleared = db::clear_all_data(paths.db_path); !cleared) {
    return std::unexpected(db::fmt_db_error_redacted(cleared.error()));
  }
  // The folder that cmd_facts_file_export writes to. The exported file and its companion would
  // otherwise still show facts that the database no longer holds.
  const auto private_dir = platform::config_base_dir() / "VelmorantDrivePrivate";
  std::error_code ignored;
  fs::remove(private_dir / "facts.md", ignored);
  fs::remove(private_dir / ".facts.md.exported", ignored);
  // The profile is read back from the store after the wipe, so profile.md shows its reset state.
  // When it is missing or cannot be read the file is left as it is, and neither case stops the
  // rescan.
  if (auto profile = db::get_entity(paths.db_path, db::kProfileEntityId); profile && *profile) {
    if (auto written = mirrors::write_profile_file(paths.watch_path, **profile); !written) {
      util::console::err(fmt::format("Warning: failed to reset profile.md: {}", written.error()));
    }
  }
  util::console::out(fmt::format("Database cleared at: {} — rescanning vault: {}", paths.db_path, paths.watch_path));
  // Has to follow the wipe, or the newly indexed files would be cleared along with the old ones.
  ingestion::start_vault_rescan(paths.db_path, ctx.app);
  // Without an app handle there is no UI to tell; otherwise "all" asks every page to refresh, not
  // just the one that sent the command.
  if (ctx.app) {
    platform::emit_vault_data_changed(*ctx.app, {"all"}, "clear_database",
                                      "Database cleared — full vault rescan started");
  }
  return "Database cleared and vault rescan started";
}

CommandResult cmd_open_vault_file(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(file_path, args::text(args, "open_vault_file", "filePath"));
  const auto db_path = ctx.state->db_path();
  // Tested first, so that a missing file gets its own message and not the one about the vault
  // folder.
  if (!is_regular_file(file_path)) return std::unexpected("File not found: " + file_path);
  auto roots = db::list_watch_roots(db_path);
  if (!roots) return std::unexpected(db::fmt_db_error_redacted(roots.error()));
  std::error_code ec;
  // Resolves links and ".." before the comparison. A link inside a root that points elsewhere is
  // thus judged by its target, and /vault/../x does not pass for a file in /vault.
  const auto file = fs::canonical(file_path, ec);
  bool inside = false;
  // If the file cannot be resolved, `inside` stays false and the request is refused.
  if (!ec) {
    for (const auto& row : *roots) {
      std::error_code root_ec;
      const std::string& root_text = row.root_id;
      auto root = fs::canonical(root_text, root_ec);
      // A root that cannot be resolved (unplugged) is compared as stored.
      if (path_within(file, root_ec ? fs::path(root_text) : root)) {
        inside = true;
        break;
      }
    }
  }
  if (!inside) return std::unexpected(std::string("File is outside the configured vault folder."));
  // Reached just for a file under one of the listed roots. The handler gets the path in the form
  // the UI sent.
  if (auto opened = open_with_default_handler(file_path); !opened) {
    return std::unexpected("Could not open file: " + opened.error());
  }
  return nullptr;
}

CommandResult cmd_open_vault_folder(const util::Json&, const CommandContext& ctx) {
  const auto watch_path = ctx.state->watch_path();
  // A folder that has been moved or unplugged is reported by its path instead of being passed to
  // the handler.
  if (!is_directory(watch_path)) return std::unexpected("Vault folder not found: " + watch_path);
  if (auto opened = open_with_default_handler(watch_path); !opened) {
    return std::unexpected("Could not open vault folder: " + opened.error());
  }
  return nullptr;
}

CommandResult cmd_open_profile_file(const util::Json&, const CommandContext& ctx) {
  // Looks in the present primary folder, the one follow_primary_watch_root fills with a profile
  // when it changes.
  const auto profile = (fs::path(ctx.state->watch_path()) / "profile.md").string();
  if (!is_regular_file(profile)) {
    return std::unexpected(std::string("Profile file not found yet — it's created once the vault starts."));
  }
  if (auto opened = open_with_default_handler(profile); !opened) {
    return std::unexpected("Could not open profile file: " + opened.error());
  }
  return nullptr;
}

CommandResult cmd_open_external_url(const util::Json& args, const CommandContext&) {
  VELMORANT_ARG(url, args::text(args, "open_external_url", "url"));
  if (!url.starts_with("https://")) return std::unexpected(std::string("Refusing to open a non-https URL"));
  if (auto opened = open_with_default_handler(url); !opened) {
    return std::unexpected("Could not open URL: " + opened.error());
  }
  return nullptr;
}

}  // namespace app
