#pragma once
// The desktop command registry: the UI invokes a command by name with its
// camelCase arguments as a JSON object, and gets the command's JSON value or
// its error text. Later modules add their commands at start-up:
//
//   registry.add("search_memory", CommandKind::Async,
//                [](const util::Json& args, const CommandContext& ctx) -> CommandResult { ... });
//
// Sync commands answer on the caller's thread (keep them quick); Async ones run
// as tasks of the context's runtime and may block (database, dialogs).
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "main/app_context.hpp"
#include "platform/app_handle.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"
#include "util/mutex.hpp"

namespace app {

using CommandResult = util::Expected<util::Json, std::string>;

// What every command body gets besides its arguments.
struct CommandContext {
  SharedAppContext state;
  platform::AppHandlePtr app;
};

using CommandHandler = std::function<CommandResult(const util::Json& args, const CommandContext& ctx)>;

enum class CommandKind { Sync, Async };

class CommandRegistry {
 public:
  // Registers `name`. Adding a name twice is a programming error and returns false.
  bool add(std::string name, CommandKind kind, CommandHandler handler);
  bool contains(std::string_view name) const;

  using Completion = std::function<void(CommandResult)>;
  // Runs the command and hands its answer to `done`, exactly once: inline for
  // Sync commands, on a runtime thread for Async ones. A name that no command
  // bears is answered "command <name> not found". Arguments that are not an
  // object (missing, null, a list, a text) reach the handler as an empty object. Thread-safe.
  void invoke(const std::string& name, util::Json args, const CommandContext& ctx, Completion done) const;

 private:
  struct Entry {
    CommandKind kind;
    std::shared_ptr<const CommandHandler> handler;
  };
  mutable util::SharedMutex mutex_;
  std::map<std::string, Entry, std::less<>> commands_ GUARDED_BY(mutex_);
};

// The commands of the window shell itself: the application version and
// launch at login.
void register_shell_commands(CommandRegistry& registry);

}  // namespace app
