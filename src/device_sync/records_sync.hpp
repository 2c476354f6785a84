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

inline constexpr std::size_t kMaxPostingItems = 50'000;
inline constexpr std::size_t kMaxPostingTextBytes = 120'000;

// The length, or "records-sync payload exceeds the 16777216-byte cap
// (announced <n> bytes)".
[[nodiscard]] std::expected<std::uint64_t, std::string> check_payload_size(std::uint64_t length);

// "postings section exceeds maximum items limit" (over 50,000 postings or
// documents) or "a job posting's text exceeds the maximum size limit" (a
// posting_text text over 120,000 bytes).
[[nodiscard]] std::expected<void, std::string> validate_postings_section(const PostingsWireSection& section);

// The answer this device serves, paths relative to the sync root.
[[nodiscard]] std::expected<WirePayload, std::string> build_records_answer(const std::string& db_path,
                                                                           const std::string& sync_root);

// RecordsSyncProtocol behind the paired-device gate. The sync root is the
// one resolved at registration.
ProtocolHandler records_sync_protocol(std::string db_path, std::string sync_root);

// Merges a received payload: facts, then postings (after their limits), then
// provenance, each when present; the first failure ends it.
[[nodiscard]] std::expected<RecordsSyncStats, std::string> apply_records_payload(const std::string& db_path,
                                                                                 const std::string& sync_root,
                                                                                 const std::string& peer_device_id,
                                                                                 const std::string& own_device_id,
                                                                                 const WirePayload& payload);

// The records phase of a sync run with one device. Blocking; never call it
// on the endpoint's thread.
[[nodiscard]] std::expected<RecordsSyncStats, std::string> pull_records_with(Endpoint& endpoint,
                                                                             const std::string& db_path,
                                                                             const std::string& sync_root,
                                                                             const std::string& device_id);
// With the running node; its "not enabled" text without one.
[[nodiscard]] std::expected<RecordsSyncStats, std::string> pull_records(const std::string& db_path,
                                                                        const std::string& sync_root,
                                                                        const std::string& device_id);

}  // namespace device_sync::records_sync
