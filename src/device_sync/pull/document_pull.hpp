#pragma once
// The document pull: brings the folder that syncs up to date with one paired
// device. It reads the peer's manifest, compares each entry with the local
// sync_manifest rows and installs the peer's newer version, applies the
// peer's deletion, or keeps the losing side of a conflict as a conflict copy.
// No version is ever lost: a file is deleted only while it still holds the
// content the peer deleted (a file that cannot be read is moved aside, not
// deleted), a file the manifest does not know yet is copied aside before it
// is replaced, and conflict copies are never overwritten.
//
// Blocking; never call it on the endpoint's own thread.
#include <expected>
#include <string>

#include "device_sync/blob_protocol.hpp"
#include "device_sync/wire_records.hpp"

namespace device_sync::pull {

// With the node's endpoint and blob store.
[[nodiscard]] std::expected<SyncStats, std::string> pull_documents(const BlobsClient& node, const std::string& db_path,
                                                                   const std::string& sync_root,
                                                                   const std::string& device_id);

// For tests: not for other modules.
// The summary of the "vault-data-changed" event of a pull: "Synced <n>
// file(s) from a paired device", then, after conflicts, "; <k> file
// conflict(s) — see " and the first three conflict copies below the folder.
std::string pull_summary(const SyncStats& stats, const std::string& sync_root);

}  // namespace device_sync::pull
