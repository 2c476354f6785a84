#pragma once
// The update check inside the running program: the two desktop commands,
// carrying a retirement change out (connector, network access, device sync),
// and the check every six hours.
#include "main/app_context.hpp"
#include "main/commands.hpp"
#include "platform/app_handle.hpp"

namespace app {

CommandResult cmd_check_for_update(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_retirement_status(const util::Json& args, const CommandContext& ctx);

// Acts on the current retirement: retired, the connector gives the port to
// the notice server and network access goes off; no longer retired, the
// connector may run again. Logs the change and tells the UI. Blocks until done.
void apply_retirement(const SharedAppContext& context, const platform::AppHandlePtr& app);

// Whether the update check holds this version retired: what the connector, its
// notice server and network access ask (mcp_server::retirement_check_hook).
bool current_version_retired();

// The background check: first cycle after 20 s, then 21,600 s after each
// cycle ends. Stopping ends the wait; a cycle in flight is not awaited.
void start_background_check(const SharedAppContext& context, const platform::AppHandlePtr& app);
void stop_background_check();

}  // namespace app
