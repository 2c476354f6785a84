#pragma once
// The protocol names of device sync and the paired-device gate in front of
// every protocol except pairing.
#include <string>
#include <string_view>

#include "device_sync/endpoint.hpp"

namespace device_sync {

inline constexpr std::string_view kPairingProtocol = "velmorant-drive/device-sync/1";
inline constexpr std::string_view kManifestProtocol = "velmorant-drive/manifest-sync/1";
inline constexpr std::string_view kTaskSyncProtocol = "velmorant-drive/task-sync/1";
inline constexpr std::string_view kRecordsSyncProtocol = "velmorant-drive/records-sync/1";
inline constexpr std::string_view kBlobsProtocol = "velmorant-drive/blobs/1";

// Admits only a paired (unrevoked) device; a database failure counts as not
// paired. A refused device gets close code 1 "not a paired device" before a
// byte of its request is read, and the handler ends with "rejected <kind>
// request from unpaired device <id>".
ProtocolHandler paired_only(std::string db_path, std::string kind, ProtocolHandler inner);

// paired_only for the manifest, task and records servers: an admitted device's
// address is recorded (watch_peer_addresses) before it is served.
ProtocolHandler paired_server(std::string db_path, std::string kind, ProtocolHandler inner);

}  // namespace device_sync
