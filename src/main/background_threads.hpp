#pragma once
// Starting the connector and the file watcher on threads of their own, so
// their start-up (port probing, first scans) never stalls the caller, and the
// decision whether other computers may reach the connector.
#include <cstdint>
#include <string>

#include "platform/app_handle.hpp"

namespace app {

// VELMORANT_MCP_LAN ("1/true/yes/on", "0/false/no/off" after trimming and
// folding case) overrides the saved setting; a retired version never allows it.
bool mcp_lan_enabled();

// Stores mcp_lan_enabled() into NETWORK_ACCESS_ALLOWED, then starts the
// connector on "0.0.0.0:<port>" from a detached thread.
void spawn_mcp_server_thread(const std::string& db_path, const std::string& watch_path, std::uint16_t port,
                             platform::AppHandlePtr app);

// Starts the watcher from a detached thread and reports the outcome on the console.
void spawn_file_watcher_thread(const std::string& watch_path, const std::string& db_path,
                               platform::AppHandlePtr app);

}  // namespace app
