#pragma once
// The one answer frame of the manifest, task and records protocols: a 4-byte
// little-endian length, then that many bytes of compact JSON, on the one
// stream of the connection. The dialler's request is the empty stream; it
// reads the answer and closes with code 0 "done".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "device_sync/endpoint.hpp"

namespace device_sync {

inline constexpr std::uint32_t kMaxAnswerFrame = 16'777'216;

// Server side. Waits for the dialler's (empty) request, writes the answer,
// finishes and waits until the dialler has read it. An answer over
// kMaxAnswerFrame is refused before a byte is written: "<kind> answer of <n>
// bytes exceeds the 16777216-byte cap".
asio::awaitable<std::expected<void, std::string>> serve_answer_frame(Connection& connection, std::string_view kind,
                                                                     std::string_view json);

// Dialler side, `kind` being "manifest", "task-sync" or "records-sync":
// sends the empty request and reads the answer; "reading <kind> length: <e>",
// "<kind> payload exceeds the 16777216-byte cap (announced <n> bytes)",
// "reading <kind> payload: <e>". The caller closes the connection.
asio::awaitable<std::expected<std::string, std::string>> read_answer_frame(Connection& connection,
                                                                           std::string_view kind);

}  // namespace device_sync
