#pragma once
// The device-sync node: one per process. Device sync is on exactly while the
// node slot holds a node. Starts and stops are serialised: a stop that comes
// during a start waits for it and then stops the new node, a start never
// replaces a running node, and the retirement is checked again right before
// the node is stored.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_sync/blob_protocol.hpp"
#include "device_sync/endpoint.hpp"
#include "util/hook_slot.hpp"
#include "util/json.hpp"

namespace device_sync {

// Blocks until the node listens (or the start failed). Success also when a
// node already runs.
[[nodiscard]] std::expected<void, std::string> start_device_sync(const std::string& db_path);
// Blocks until the node is shut down; nothing when none runs.
void stop_device_sync();

// Holds off starts and stops while `body` runs with whether a node runs, so
// a report built in it sees one state throughout.
util::Json with_node_state(const std::function<util::Json(bool running)>& body);

// The running node's endpoint, or kNotEnabledText.
[[nodiscard]] std::expected<std::shared_ptr<Endpoint>, std::string> running_node();

// The running node's blob store client (its store and endpoint), or
// kNotEnabledText.
[[nodiscard]] std::expected<BlobsClient, std::string> running_blobs_client();

// {"enabled", "own_device_id"}; a key that cannot be had gives "error: <e>".
util::Json get_device_sync_status();

namespace status {

// The status report for agents (status::sync_status_report), with starts
// and stops held off while it is built, so it sees one state of the node.
[[nodiscard]] std::expected<util::Json, std::string> get_sync_status(const std::string& db_path);

}  // namespace status

// {"pairing_code", "expires_in_secs"}: opens the pairing window.
[[nodiscard]] std::expected<util::Json, std::string> start_device_pairing();

// For tests: not for other modules.
inline constexpr std::string_view kNotEnabledText = "device sync is not enabled \u2014 call enable_device_sync first";
inline constexpr std::string_view kRetiredText =
    "This version of Velmorant Rozor has been retired, so device sync is turned off. Update to the latest version "
    "to use it.";

// Called by a start once its endpoint listens, before the node is stored;
// tests hold a start there to stop or start again meanwhile.
extern util::HookSlot<std::function<void()>> start_listening_hook;

}  // namespace device_sync
