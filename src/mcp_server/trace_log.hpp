#pragma once
// The connector's two records of what agents do: the trace log, a text file
// in the temporary folder that every part of the connector appends to, and
// the activity log, which is only the UI event "mcp-agent-log".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "util/json.hpp"

namespace mcp_server {

// <temporary folder>/velmorant_mcp_debug.log
std::filesystem::path trace_log_path();

// Appends "[<local RFC 3339 time>] <text>\n". Never fails, prints nothing,
// never waits for the disk: the line is written by the log's own thread
// (what waits is written at exit, or by flush_debug_log).
// The file holds agent requests and replies, and the temporary folder may be
// shared: it is created 0600, never through a link, and only a regular file
// owned by this user is appended to (otherwise the line is dropped).
void append_debug_log(std::string_view text);

// "[Velmorant] Identity drift (<label>): <text>" on standard error and in the
// trace log.
void debug_line(std::string_view label, std::string_view text);

// Emits "mcp-agent-log" with an entry stamped now; nothing when `app` is null.
void log_agent_activity(const platform::AppHandle* app, std::string_view agent, std::string_view ip_address,
                        std::string_view tool, std::string_view arguments, std::string_view message,
                        std::string_view response);

// For tests: not for other modules.
// Returns once every line appended before it is written.
void flush_debug_log();

// The text as written: unchanged up to 4,000 characters, else its first
// 4,000 followed by "... [truncated — N chars total, log cap is 4000]".
std::string cap_trace_text(std::string_view text);

}  // namespace mcp_server
