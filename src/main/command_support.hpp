#pragma once
// Small helpers shared by the command bodies.
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "db/core/error.hpp"
#include "main/command_args.hpp"
#include "main/commands.hpp"
#include "platform/current_paths.hpp"

// Reads one argument into `var`, or ends the body with the argument's error.
#define VELMORANT_ARG(var, expr)                                   \
  auto var##_read = (expr);                                        \
  if (!var##_read) return std::unexpected(std::move(var##_read).error()); \
  auto var = std::move(*var##_read)

namespace app {

// The paths every body copies from the context.
struct ContextPaths {
  std::string db_path;
  std::string watch_path;
  std::uint16_t mcp_port = 0;
};

inline ContextPaths copy_paths(const CommandContext& ctx) {
  // One read of the pair, so a concurrent switch never gives a torn copy.
  auto paths = platform::current_paths().value_or(platform::CurrentPaths{});
  return {std::move(paths.db_path), std::move(paths.watch_path), ctx.state->mcp_port()};
}

// A store's result as the command's answer: its JSON (null for a store
// operation that gives nothing), or the redacted text of its error.
// After a watched folder is removed or another folder is chosen to sync, the
// folder the program writes in (documents, profile.md, task and outcome
// notes) is chosen again at once and saved, not at the next start.
void follow_primary_watch_root(const CommandContext& ctx);

// The tasks and outcomes whose notes rewrite_task_notes wrote.
struct TaskNoteIds {
  std::set<std::string> tasks, outcomes;
};
// Writes the task and outcome notes of every task into `folder` (the notes
// of a folder that newly holds them, or of records that were replaced);
// nothing when the records could not be read.
std::optional<TaskNoteIds> rewrite_task_notes(const std::string& folder, const std::string& db_path);

template <typename T>
CommandResult answer(db::DbResult<T> result) {
  if (!result) return std::unexpected(db::fmt_db_error_redacted(result.error()));
  if constexpr (std::is_void_v<T>) {
    return util::Json(nullptr);
  } else {
    return util::Json(std::move(*result));
  }
}

}  // namespace app
