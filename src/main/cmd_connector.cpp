// Connector commands the UI calls at start and from Settings: the port, the
// connector or its off-notice on that port, the pairing code and the saved
// configuration the first screen starts from.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "main/background_threads.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "agent_setup/lan_addresses.hpp"
#include "mcp_server/notice_responder.hpp"
#include "mcp_tools/catalogue.hpp"
#include "mcp_server/access_guard.hpp"
#include "mcp_server/server.hpp"
#include "mcp_server/state.hpp"
#include "platform/agent_activity.hpp"
#include "platform/last_config.hpp"
#include "platform/secure_file.hpp"
#include "update_check/retirement.hpp"

namespace fs = std::filesystem;

namespace app {

namespace {

// Listens on every IPv4 interface whatever the network setting is. Whether another device gets
// through is decided per request from NETWORK_ACCESS_ALLOWED, so changing that setting needs no
// new bind.
std::string bind_address(std::uint16_t port) { return fmt::format("0.0.0.0:{}", port); }

void spawn_connector(const ContextPaths& paths, const platform::AppHandlePtr& app) {
  spawn_mcp_server_thread(paths.db_path, paths.watch_path, paths.mcp_port, app);
}

// Runs stop_server on a thread of its own and waits for it, so the stop has finished when this
// returns. get() rethrows what that thread threw, and together with a failure to start the thread
// it becomes the error text.
[[nodiscard]] std::expected<void, std::string> stop_connector() {
  try {
    return std::async(std::launch::async, mcp_server::stop_server).get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Changes the port for later starts; a connector already running is not moved here, which is what
// cmd_restart_mcp_server does. With persist false the port lives only in the context; a missing
// persist counts as true.
CommandResult cmd_set_mcp_port(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(port, args::port(args, "set_mcp_port", "port"));
  VELMORANT_ARG(persist, args::optional_flag(args, "set_mcp_port", "persist"));
  // 1023 is refused and 1024 accepted; the check comes before the context is touched, so a refused
  // port changes nothing.
  if (port < 1024) return std::unexpected(std::string("Port must be 1024 or higher."));
  ctx.state->set_mcp_port(port);
  const auto paths = copy_paths(ctx);
  if (persist.value_or(true)) {
    platform::save_last_config(paths.db_path, paths.watch_path, port);
    // The saver reports nothing; read the file back so that Settings never says
    // "saved" for a port that is not on disk.
    const auto saved = platform::load_last_config();
    // The port alone would not prove the write: a file from an earlier save may hold the same port
    // with other paths. All three fields must match what was just saved.
    if (!saved || saved->mcp_port != port || saved->db_path != paths.db_path ||
        saved->watch_path != paths.watch_path) {
      return std::unexpected(fmt::format("Failed to save the port: could not write {}",
                                         platform::last_config_path().string()));
    }
  }
  return nullptr;
}

// On a retired version the connector's port gets the off-notice instead, and the caller gets an
// error; the saved on/off setting stays as it was. Otherwise the connector comes up on a detached
// thread, so the reply can arrive before it listens. cmd_get_mcp_server_status reads the running
// flag.
CommandResult cmd_start_mcp_server(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(persist, args::optional_flag(args, "start_mcp_server", "persist"));
  const auto paths = copy_paths(ctx);
  if (const auto retired = update_check::current_retirement()) {
    mcp_server::start_notice_server(bind_address(paths.mcp_port));
    return std::unexpected("This version has been retired, so the AI tool connector cannot start. " +
                           retired->message);
  }
  spawn_connector(paths, ctx.app);
  if (persist.value_or(true)) platform::persist_mcp_enabled(true);
  if (ctx.app) platform::emit_agent_log(*ctx.app, "connector_start", "AI tool connector started");
  return "MCP Server started on " + bind_address(paths.mcp_port);
}

// The connector must be down before the notice starts, since both use the same port. If stopping
// fails, the command ends there: no notice is started and the saved setting is not changed.
CommandResult cmd_stop_mcp_server(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(persist, args::optional_flag(args, "stop_mcp_server", "persist"));
  if (auto stopped = stop_connector(); !stopped) return std::unexpected(stopped.error());
  mcp_server::start_notice_server(bind_address(ctx.state->mcp_port()));
  if (persist.value_or(true)) platform::persist_mcp_enabled(false);
  if (ctx.app) {
    platform::emit_agent_log(*ctx.app, "connector_stop", "AI tool connector stopped; connected agents were disconnected");
  }
  return nullptr;
}

// Reads the paths after the stop, so the new thread gets the port the context holds at that
// moment, including one just set by cmd_set_mcp_port. Unlike start and stop it takes no persist
// argument and records the connector as enabled each time.
CommandResult cmd_restart_mcp_server(const util::Json&, const CommandContext& ctx) {
  if (auto stopped = stop_connector(); !stopped) return std::unexpected(stopped.error());
  const auto paths = copy_paths(ctx);
  spawn_connector(paths, ctx.app);
  platform::persist_mcp_enabled(true);
  if (ctx.app) {
    platform::emit_agent_log(*ctx.app, "connector_restart",
                             fmt::format("AI tool connector restarted on port {}", paths.mcp_port));
  }
  return "MCP Server restarted on " + bind_address(paths.mcp_port);
}

// Puts the notice on the current port without stopping a connector or changing the saved setting.
CommandResult cmd_serve_connector_off_notice(const util::Json&, const CommandContext& ctx) {
  mcp_server::start_notice_server(bind_address(ctx.state->mcp_port()));
  return nullptr;
}

CommandResult cmd_set_mcp_lan_access(const util::Json& args, const CommandContext& ctx) {
  VELMORANT_ARG(enabled, args::flag(args, "set_mcp_lan_access", "enabled"));
  // Only turning access on is refused for a retired version; turning it off still goes through.
  if (enabled && mcp_server::version_is_retired()) {
    return std::unexpected(std::string(
        "This version has been retired, so network access stays off. Update Velmorant Rozor to use it."));
  }
  const std::string no_config = "Finish setting up your vault first; there is no saved configuration to update yet.";
  auto config = platform::load_last_config();
  if (!config) return std::unexpected(no_config);
  // Changes one field of the loaded configuration and writes the whole of it back, so the paths,
  // port and enabled setting survive. The live flag is then recomputed by mcp_lan_enabled() and
  // not copied from the argument: with VELMORANT_MCP_LAN set to "0", saving true still leaves the
  // flag false.
  config->mcp_lan_access = enabled;
  if (!platform::write_file_synced(platform::last_config_path(), platform::serialize_last_known_config(*config),
                                   platform::FileMode::Private)) {
    return std::unexpected(no_config);
  }
  // The guard reads the flag on every request, so no restart is needed.
  mcp_server::NETWORK_ACCESS_ALLOWED.exchange(mcp_lan_enabled());
  if (ctx.app) {
    platform::emit_agent_log(*ctx.app, "connector_network_access",
                             enabled ? "Network access turned on: other devices can use the connector with the "
                                       "pairing code"
                                     : "Network access turned off: only this computer can use the connector; other "
                                       "devices are told how to ask for access");
  }
  return nullptr;
}

CommandResult cmd_get_mcp_setup_info(const util::Json&, const CommandContext& ctx) {
  auto info = agent_setup::rank_lan_addresses(ctx.state->mcp_port());
  // Reports the effective decision, with the environment override and retirement applied, which
  // can differ from the saved field.
  info.lan_access = mcp_lan_enabled();
  return util::Json(info);
}

CommandResult cmd_get_mcp_tools_list(const util::Json&, const CommandContext&) {
  auto parsed = util::parse_json(mcp_tools::tools_list_text());
  if (!parsed) return std::unexpected("Failed to parse tools list: " + parsed.error());
  return std::move(*parsed);
}

CommandResult cmd_get_mcp_server_status(const util::Json&, const CommandContext&) {
  return mcp_server::MCP_SERVER_RUNNING.load();
}

CommandResult cmd_get_mcp_pairing_code(const util::Json&, const CommandContext&) {
  return mcp_server::pairing::load_or_create_pairing_code();
}

CommandResult cmd_regenerate_mcp_pairing_code(const util::Json&, const CommandContext&) {
  return mcp_server::pairing::regenerate_pairing_code();
}

// Answers null when there is nothing to start from: no file, a file that does not parse, or a
// configuration whose database and folder are both missing.
CommandResult cmd_get_last_known_config(const util::Json&, const CommandContext&) {
  const auto path = platform::last_config_path();
  std::error_code ec;
  // The error_code overload turns a file system error into false instead of an exception, so an
  // unreachable path counts as missing.
  if (!fs::is_regular_file(path, ec)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::unexpected(fmt::format("failed to read {}", path.string()));
  auto config = platform::parse_last_known_config(text.str());
  if (!config) return nullptr;
  // Kept for the reply as well: with the database gone but the folder present, the configuration
  // is still returned, with db_exists false.
  const bool db_exists = fs::is_regular_file(config->db_path, ec);
  // A configuration whose database and folder are both gone starts setup again.
  if (!db_exists && !fs::is_directory(config->watch_path, ec)) return nullptr;
  util::Json out = util::Json::object();
  out["db_path"] = config->db_path;
  out["watch_path"] = config->watch_path;
  out["mcp_port"] = config->mcp_port.value_or(kDefaultMcpPort);
  // Null means the setting was never saved, which the UI can tell apart from an explicit false.
  // The port has no such state: without one, 3001 is reported.
  out["mcp_enabled"] = config->mcp_enabled ? util::Json(*config->mcp_enabled) : util::Json(nullptr);
  out["mcp_lan_access"] = config->mcp_lan_access ? util::Json(*config->mcp_lan_access) : util::Json(nullptr);
  out["db_exists"] = db_exists;
  return out;
}

CommandResult cmd_get_debug_seed_config(const util::Json&, const CommandContext&) { return nullptr; }

}  // namespace app
