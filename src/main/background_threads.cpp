/*
 * Decides whether other computers may reach the connector, and launches the connector and the file
 * watcher on detached threads. The access decision is stored in a process-wide flag before the
 * connector's thread starts. A thread that cannot be created is reported on the console only, so
 * callers get no result to check.
 */
#include "main/background_threads.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "db/search/vector_search.hpp"
#include "ingestion/watch/file_watcher.hpp"
#include "mcp_server/notice_responder.hpp"
#include "mcp_server/server.hpp"
#include "mcp_server/state.hpp"
#include "platform/last_config.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace app {

bool mcp_lan_enabled() {
  if (mcp_server::version_is_retired()) return false;
  auto saved = platform::load_last_config();
  // A value in neither list, such as "2", falls through to the saved setting, while " ON " becomes
  // "on" and allows access.
  if (const char* raw = std::getenv("VELMORANT_MCP_LAN"); raw && util::is_valid_utf8(raw)) {
    const std::string v = util::ascii_lower(util::trim(raw));
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  }
  return saved && saved->mcp_lan_access.value_or(false);
}

void spawn_mcp_server_thread(const std::string& db_path, const std::string& watch_path, std::uint16_t port,
                             platform::AppHandlePtr app) {
  const std::string bind_address = fmt::format("0.0.0.0:{}", port);
  // Stored before the thread exists, so the first request is judged by it.
  mcp_server::NETWORK_ACCESS_ALLOWED.store(mcp_lan_enabled());
  // Searches answer from their keywords until the vectors are in memory.
  (void)db::load_vectors_in_background(db_path);
  try {
    // std::thread copies its arguments, so the detached thread never depends on the caller's
    // strings. The catch covers only the creation of the thread.
    std::thread(mcp_server::run_mcp_server_thread, db_path, watch_path, bind_address, std::move(app)).detach();
  } catch (const std::system_error& e) {
    util::console::err(fmt::format("Failed to start MCP server: {}", e.what()));
  }
}

void spawn_file_watcher_thread(const std::string& watch_path, const std::string& db_path,
                               platform::AppHandlePtr app) {
  // Captures copies, because the caller's strings may be gone when the detached thread runs.
  auto body = [watch_path, db_path, app] {
    if (auto started = ingestion::start_file_watcher(watch_path, db_path, app); started) {
      util::console::out("File watcher started successfully");
    } else {
      util::console::err(fmt::format("Failed to start file watcher: {}", vault::to_string(started.error())));
    }
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    util::console::err(fmt::format("Failed to start file watcher: {}", e.what()));
  }
}

}  // namespace app
