#pragma once
// The connector's lifecycle and routes: starting and stopping the server
// thread, handing the port to the notice server while the connector is off,
// the router with its guard, the two event-stream transports and health.
#include <expected>
#include <optional>
#include <string>

#include "net/http_server.hpp"
#include "net/http_types.hpp"
#include "mcp_server/state.hpp"
#include "platform/app_handle.hpp"

namespace mcp_server {

// Stops this process's connector (and a notice server). Fails only when the
// port belongs to another running instance.
[[nodiscard]] std::expected<void, std::string> stop_server();

// Puts the notice server on the port unless the connector holds it.
void start_notice_server(const std::string& bind_address);

// Body of the thread that spawn_mcp_server_thread starts: start, then report.
void run_mcp_server_thread(const std::string& db_path, const std::string& watch_path, const std::string& bind_address,
                           platform::AppHandlePtr app);

inline constexpr std::size_t kMaxRequestBody = 2'097'152;

// For tests: not for other modules.
enum class StartOutcome { Started, AlreadyRunning, Reused, Retired, Failed };

struct StartResult {
  StartOutcome outcome = StartOutcome::Started;
  std::string error;  // for Retired and Failed
};

// Starts the connector thread (or leaves the port to a running instance, or to
// the notice server while this version is retired). Returns once the server
// thread runs; binding happens on that thread.
StartResult start_server(const std::string& db_path, const std::string& watch_path, const std::string& bind_address,
                         platform::AppHandlePtr app);

// Stops the notice server if one runs.
void take_server_handle();

// True when a healthy connector answers GET /health at the address (0.0.0.0
// is probed as 127.0.0.1), each step within 750 ms.
bool probe_existing_server(const std::string& bind_address);

// The connector's router over a state (built at every start).
Router connector_router(std::shared_ptr<McpServerState> state);

// How the connector and the notice server serve a router: a thread per core,
// other computers answered once while network access is off, failures traced.
net::ServerOptions connector_server_options(Router router);

}  // namespace mcp_server
