#pragma once
// The JSON records paired devices exchange (the manifest, task and records
// answers) and the result records of a sync run.
//
// Writing: compact JSON, keys in the order of each record. Reading: one
// reader for every answer. A record is an object (keys in any order, unknown
// keys ignored, a known key twice refused) or an array of its fields in
// order; the body is exactly one JSON value nested at most 127 deep. Every
// failure is one text ending " at line <l> column <c>", and no part of a
// refused answer is returned.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/facts/fact_merge.hpp"
#include "db/postings/postings_sync.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "db/sync_store/sync_records.hpp"
#include "util/json.hpp"

namespace device_sync {

// One file of the sender's manifest.
struct WireEntry {
  std::string relative_path;
  std::string content_hash;  // BLAKE3, 64 lower-case hex digits; also the blob id
  bool deleted = false;      // a tombstone
  std::int64_t timestamp = 0;  // Unix seconds: modification or deletion time
  // The content's length in bytes, when the sender gave one: a key "size"
  // given once as a non-negative integer (any other "size" is ignored, as
  // readers that do not know it ignore it). A transfer of the content stops
  // once it would pass it.
  std::optional<std::uint64_t> size;
};
void to_json(util::Json& json, const WireEntry& entry);

// The manifest answer: an array of entries.
std::string write_manifest_answer(const std::vector<WireEntry>& entries);

// Where a manifest stands: the serving database's name and the number of
// its latest change.
using WirePosition = db::ManifestPosition;

// The request of a puller that reads the change-list answer:
// {"since":{"database":text,"generation":n}} asks for the rows changed
// after that position, {"since":null} for every row. A server that predates
// it never reads request bytes and answers the array; an empty request gets
// the array from every server.
struct ManifestRequest {
  std::optional<WirePosition> since;
};
std::string write_manifest_request(const ManifestRequest& request);
// Nothing when the bytes are not such a request (the empty request of older
// pullers among them): the server then answers the array.
std::optional<ManifestRequest> read_manifest_request(std::string_view bytes);

// The answer to such a request: {"database":text,"generation":n,
// "since":n or null,"entries":[WireEntry...]}. With "since" the entries are
// only the rows changed after that generation (deletions as tombstones);
// without it, every row. The array of an older server reads as every row
// with no position.
struct ManifestAnswer {
  std::vector<WireEntry> entries;
  std::optional<WirePosition> position;
  std::optional<std::int64_t> since;
};
std::string write_manifest_changes_answer(const ManifestAnswer& answer);
[[nodiscard]] std::expected<ManifestAnswer, std::string> read_manifest_changes_answer(std::string_view json);

namespace records_sync {

struct FactsWireSection {
  std::vector<util::Json> rows;
  std::vector<util::Json> tombstones;
};
struct PostingsWireSection {
  std::vector<util::Json> postings;
  std::vector<util::Json> documents;
  std::vector<util::Json> tombstones;
};
struct ProvenanceWireSection {
  std::vector<util::Json> rows;
};
// A section that is absent (or null on the wire) was not sent.
struct WirePayload {
  std::optional<FactsWireSection> facts;
  std::optional<PostingsWireSection> postings;
  std::optional<ProvenanceWireSection> provenance;
};

void to_json(util::Json& json, const WirePayload& payload);
std::string write_payload(const WirePayload& payload);
[[nodiscard]] std::expected<WirePayload, std::string> read_payload(std::string_view json);

}  // namespace records_sync

namespace task_sync {

struct WirePayload {
  std::vector<util::Json> tasks;
  std::vector<util::Json> tombstones;
  std::vector<util::Json> outcomes;
};

void to_json(util::Json& json, const WirePayload& payload);
std::string write_payload(const WirePayload& payload);
[[nodiscard]] std::expected<WirePayload, std::string> read_payload(std::string_view json);

}  // namespace task_sync

// Result of one document pull.
struct SyncStats {
  std::vector<std::string> downloaded;
  std::vector<std::string> deleted;
  std::uint64_t unchanged = 0;
  std::vector<std::string> conflicts;
  std::vector<std::string> conflict_backups;
  std::vector<std::string> failed;  // "<relative path>: <error>"
};
void to_json(util::Json& json, const SyncStats& stats);

// Result of one task merge.
struct TaskSyncStats {
  std::vector<std::string> tasks_inserted;
  std::vector<std::string> tasks_updated;
  std::vector<std::string> tasks_deleted;
  std::vector<std::string> conflicts;  // task ids
  std::vector<std::string> conflict_backups;
  std::uint64_t outcomes_inserted = 0;
  std::uint64_t skipped_untitled = 0;
  std::uint64_t folded_duplicate_occurrences = 0;
};
void to_json(util::Json& json, const TaskSyncStats& stats);

// Result of one records merge.
struct RecordsSyncStats : db::facts::FactMergeCounts, db::postings::PostingsMergeCounts {
  std::uint64_t provenance_updated = 0;
  std::vector<db::SyncConflict> conflict_details;  // at most 10
};
void to_json(util::Json& json, const RecordsSyncStats& stats);

// For tests: not for other modules.
// Reads the manifest answer's array of entries.
[[nodiscard]] std::expected<std::vector<WireEntry>, std::string> read_manifest_answer(std::string_view json);

}  // namespace device_sync
