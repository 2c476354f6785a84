#pragma once
// The manifest server ("velmorant-drive/manifest-sync/1"): answers a paired
// device with every sync_manifest row, tombstones included, as WireEntry
// records (or, to a puller that asks with the position it pulled up to,
// only the rows changed since), after making sure the content of each live
// row can be served: held in the blob store, or the file itself hashed and
// offered by the store (BlobStore::offer_file), so every announced hash can
// be fetched. A row whose file no longer has
// the stored hash is corrected on the way ("self-healing"). Each answer
// then drops the offers of the files it announces no more.
//
// The folder that syncs is resolved for each request, so a changed sync
// folder is never served from the old one; rows that still describe the
// previous folder (before the rescan re-bases them) are not served at all.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/blob_store.hpp"
#include "device_sync/endpoint.hpp"
#include "device_sync/wire_records.hpp"
#include "util/json.hpp"

namespace device_sync {

namespace sync {

// Rows as WireEntry records by relative_path; a later row of a path
// replaces an earlier one. The rows' texts are moved, not copied.
class ManifestIndex {
 public:
  explicit ManifestIndex(std::vector<db::ManifestRowRead> rows);
  ManifestIndex(const ManifestIndex&) = delete;
  ManifestIndex& operator=(const ManifestIndex&) = delete;
  const WireEntry* find(std::string_view relative_path) const;

 private:
  std::vector<WireEntry> entries_;
  std::unordered_map<std::string_view, const WireEntry*> by_path_;
};

}  // namespace sync

// SyncProtocol behind the paired-device gate.
ProtocolHandler manifest_protocol(std::string db_path, std::shared_ptr<BlobStore> blobs);

// For tests: not for other modules.
// The answer for one request (blocking: it may read and hash files). Database
// errors come back redacted.
[[nodiscard]] std::expected<std::vector<WireEntry>, std::string> build_manifest_answer(const std::string& db_path,
                                                                                       const BlobStore& blobs);

// The answer to a change-list request: with `since` naming this database at
// a generation it has reached, only the rows changed after it (their content
// made sure of as above); otherwise every row. Either way with the position
// the answer brings the puller to.
[[nodiscard]] std::expected<ManifestAnswer, std::string> build_manifest_changes(
    const std::string& db_path, const BlobStore& blobs, const std::optional<WirePosition>& since);

}  // namespace device_sync
