#pragma once
// Records sync: a paired device pulls its peer's facts, job postings and
// document provenance ("velmorant-drive/records-sync/1") and merges each
// section through its store. The server refuses an answer above the frame
// cap with close code 2 before a byte of it is written; the pulling side
// limits the postings section before anything of it is merged.
#include <cstdint>
#include <expected>
#include <string>

#include "device_sync/endpoint.hpp"
#include "device_sync/wire_records.hpp"

namespace device_sync::records_sync {

// RecordsSyncProtocol behind the paired-device gate. The sync root is the
// one resolved at registration.
ProtocolHandler records_sync_protocol(std::string db_path, std::string sync_root);

// The records phase of a sync run with one device, over the node's
// endpoint. Blocking; never call it on the endpoint's thread.
[[nodiscard]] std::expected<RecordsSyncStats, std::string> pull_records(Endpoint& endpoint, const std::string& db_path,
                                                                        const std::string& sync_root,
                                                                        const std::string& device_id);

// For tests: not for other modules.
// The length, or "records-sync payload exceeds the 16777216-byte cap
// (announced <n> bytes)".
[[nodiscard]] std::expected<std::uint64_t, std::string> check_payload_size(std::uint64_t length);

// "postings section exceeds maximum items limit" (over 50,000 postings or
// documents) or "a job posting's text exceeds the maximum size limit" (a
// posting_text text over 120,000 bytes).
[[nodiscard]] std::expected<void, std::string> validate_postings_section(const PostingsWireSection& section);

}  // namespace device_sync::records_sync
