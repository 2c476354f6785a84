/*
 * Keeps the table of commands by name and runs them for the UI. A call finds its entry under the
 * reader lock, copies it, and runs the handler with the lock released, either on the caller's
 * thread or as a task on the runtime's executor. Both ways go through one wrapper that turns a
 * standard exception into an error result. The shell's own commands are registered at the end.
 */
#include "main/commands.hpp"

#include <boost/asio/post.hpp>
#include <mutex>

#include "platform/desktop_entry.hpp"
#include "platform/instance_lock.hpp"
#include "util/build_info.hpp"

namespace app {

namespace {

CommandResult run_handler(const std::string& name, const CommandHandler& handler, const util::Json& args,
                          const CommandContext& ctx) {
  // A throwing library call inside a command body must not take the program
  // down; the UI gets the failure as the command's error.
  try {
    return handler(args, ctx);
  } catch (const std::exception& e) {
    return std::unexpected("command " + name + " failed: " + e.what());
  }
}

}  // namespace

// A name already taken keeps its first handler: emplace leaves the existing entry alone and its
// flag becomes the false returned here. The handler sits behind a shared pointer so that invoke
// copies a pointer, not the function with its captures.
bool CommandRegistry::add(std::string name, CommandKind kind, CommandHandler handler) {
  util::WriterLock lock(mutex_);
  return commands_
      .emplace(std::move(name), Entry{kind, std::make_shared<const CommandHandler>(std::move(handler))})
      .second;
}

bool CommandRegistry::contains(std::string_view name) const {
  util::ReaderLock lock(mutex_);
  return commands_.find(name) != commands_.end();
}

void CommandRegistry::invoke(const std::string& name, util::Json args, const CommandContext& ctx,
                             Completion done) const {
  Entry entry;
  {
    util::ReaderLock lock(mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end()) {
      // Released before the callback, because done is the caller's code and may itself call add,
      // which needs the writer lock.
      lock.unlock();
      done(std::unexpected("command " + name + " not found"));
      return;
    }
    entry = it->second;
  }
  // Arguments that are not an object count as none at all.
  if (!args.is_object()) args = util::Json::object();
  // An Async command whose context has no state or runtime has no executor to go to, so it also
  // runs here, before invoke returns.
  if (entry.kind == CommandKind::Sync || !ctx.state || !ctx.state->runtime()) {
    done(run_handler(name, *entry.handler, args, ctx));
    return;
  }
  // The task owns all it uses, since invoke may return before it starts.
  boost::asio::post(ctx.state->runtime()->executor(),
                    [name, handler = entry.handler, args = std::move(args), ctx, done = std::move(done)] {
                      done(run_handler(name, *handler, args, ctx));
                    });
}

void register_shell_commands(CommandRegistry& registry) {
  registry.add("app_version", CommandKind::Sync,
               [](const util::Json&, const CommandContext&) -> CommandResult { return std::string(util::build_info::kVersion); });

  auto autostart = [] {
    return platform::Autostart::for_user(std::string(platform::kAppIdentifier), {std::string(kMinimizedArgument)});
  };
  registry.add("autostart_is_enabled", CommandKind::Async,
               [autostart](const util::Json&, const CommandContext&) -> CommandResult {
                 auto entry = autostart();
                 return entry && entry->is_enabled();
               });
  registry.add("autostart_enable", CommandKind::Async,
               [autostart](const util::Json&, const CommandContext&) -> CommandResult {
                 auto entry = autostart();
                 auto exe = platform::current_executable();
                 if (!entry || !exe) return std::unexpected(std::string("no user configuration folder"));
                 if (auto done = entry->enable(*exe); !done) return std::unexpected(done.error());
                 return nullptr;
               });
  registry.add("autostart_disable", CommandKind::Async,
               [autostart](const util::Json&, const CommandContext&) -> CommandResult {
                 auto entry = autostart();
                 // With no entry there is nothing to switch off, so this is a success, while
                 // enabling reports an error in the same case.
                 if (!entry) return nullptr;
                 if (auto done = entry->disable(); !done) return std::unexpected(done.error());
                 return nullptr;
               });
}

}  // namespace app
