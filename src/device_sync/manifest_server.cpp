#include "device_sync/manifest_server.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <optional>
#include <unordered_set>

#include "db/core/error.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/activity.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/manifest.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/sync_root.hpp"
#include "util/console.hpp"
#include "util/paths.hpp"
#include "util/side_by_side.hpp"

namespace device_sync {

namespace fs = std::filesystem;

namespace sync {

namespace {

// A manifest row as a WireEntry: relative_path and content_hash texts,
// deleted when deleted_at is set, timestamp = mtime (a signed 64-bit
// integer), the size when it is not negative.
WireEntry wire_entry_from_row(db::ManifestRowRead row) {
  WireEntry entry{std::move(row.relative_path), std::move(row.content_hash), row.deleted, row.mtime, std::nullopt};
  // The size travels so that a puller can refuse a longer transfer.
  if (row.size >= 0) entry.size = static_cast<std::uint64_t>(row.size);
  return entry;
}

}  // namespace

ManifestIndex::ManifestIndex(std::vector<db::ManifestRowRead> rows) {
  entries_.reserve(rows.size());
  for (auto& row : rows) entries_.push_back(wire_entry_from_row(std::move(row)));
  by_path_.reserve(entries_.size());
  for (const auto& entry : entries_) by_path_.insert_or_assign(entry.relative_path, &entry);
}

const WireEntry* ManifestIndex::find(std::string_view relative_path) const {
  const auto found = by_path_.find(relative_path);
  return found == by_path_.end() ? nullptr : found->second;
}

}  // namespace sync

namespace {

// Imports and database work stay off the endpoint's thread, which every
// transfer of the node shares.
boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

std::string short_id(const std::string& id) { return id.substr(0, 10); }

// Threads that hash the content a manifest answer needs.
constexpr std::size_t kImportThreads = 4;

// A change-list request is a few dozen bytes.
constexpr std::size_t kMaxRequest = 4096;

// The request's bytes, or nothing when they could not be read whole: the
// puller then gets the array, as one that sent nothing does.
asio::awaitable<std::optional<std::string>> read_request(Connection& connection) {
  auto bytes = co_await connection.read_to_end(kMaxRequest);
  if (!bytes) co_return std::nullopt;
  co_return std::move(*bytes);
}

// A long-running server keeps offers for the files of its latest answers
// only. A whole answer names every live file, so the offers of all others
// go; a change list names only what changed, so only the offers of the
// files it announces as deleted go.
void forget_unannounced_offers(const BlobStore& blobs, std::uint64_t mark, const std::string& root,
                               const std::vector<WireEntry>& entries, bool changes_only) {
  if (changes_only) {
    std::vector<std::string> deleted;
    for (const auto& entry : entries)
      if (entry.deleted) deleted.push_back((fs::path(root) / entry.relative_path).string());
    if (!deleted.empty()) blobs.drop_offers_of(mark, deleted);
    return;
  }
  std::unordered_set<std::string_view> live;
  live.reserve(entries.size());
  for (const auto& entry : entries)
    if (!entry.deleted) live.insert(entry.relative_path);
  // Offered paths are the folder joined with a relative path.
  const std::string prefix = (fs::path(root) / "").string();
  blobs.keep_offers_of(mark, [&](std::string_view path) {
    return path.starts_with(prefix) && live.contains(path.substr(prefix.size()));
  });
}

}  // namespace

std::expected<ManifestAnswer, std::string> build_manifest_changes(const std::string& db_path, const BlobStore& blobs,
                                                                  const std::optional<WirePosition>& since) {
  auto root = require_sync_root(db_path);
  if (!root) return std::unexpected(root.error());
  auto described = db::get_app_setting(db_path, "sync_manifest_root");
  if (!described) return std::unexpected(db::fmt_db_error_redacted(described.error()));
  if (*described && **described != util::normalize_path(*root))
    return std::unexpected("the sync manifest still describes the previous sync folder " + **described);

  // Offers that this answer does not vouch for go once it is built, unless
  // an answer vouched for them since this mark.
  const std::uint64_t mark = blobs.offer_mark();
  auto read = db::read_sync_manifest(db_path, since);
  if (!read) return std::unexpected(db::fmt_db_error_redacted(read.error()));
  ManifestAnswer answer;
  answer.position = read->position;
  if (read->changes_only) answer.since = since->generation;
  std::vector<WireEntry>& entries = answer.entries;
  entries.reserve(read->rows.size());
  for (auto& row : read->rows) entries.push_back(sync::wire_entry_from_row(std::move(row)));

  // Live content the store does not hold is hashed where it lies and
  // offered from there, on a few threads at once: a first pull of a large
  // folder waits for all of it. A file offered before and unchanged since
  // is not read again.
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].deleted) continue;
    const auto hash = parse_blob_hash(entries[i].content_hash);
    if (hash && blobs.has_complete(*hash)) continue;
    if (hash && blobs.offers_unchanged(*hash, fs::path(*root) / entries[i].relative_path)) continue;
    missing.push_back(i);
  }
  std::vector<std::optional<BlobHash>> hashed(missing.size());
  util::run_side_by_side(missing.size(), kImportThreads, [&](std::size_t k) {
    if (auto hash = blobs.offer_file(fs::path(*root) / entries[missing[k]].relative_path)) hashed[k] = *hash;
  });

  // A file that no longer holds its recorded content is served as it is now.
  for (std::size_t k = 0; k < missing.size(); ++k) {
    if (!hashed[k]) continue;
    WireEntry& entry = entries[missing[k]];
    const std::string disk_hash = blob_hash_text(*hashed[k]);
    if (disk_hash == entry.content_hash) continue;
    util::console::err(fmt::format("sync_manifest hash for {} was stale (db had {}, disk has {}) -- self-healing the record",
                                   entry.relative_path, entry.content_hash, disk_hash));
    const fs::path file = fs::path(*root) / entry.relative_path;
    struct stat st{};
    entry.size.reset();
    if (::stat(file.c_str(), &st) == 0) {
      (void)db::upsert_manifest_entry(db_path, entry.relative_path, disk_hash, static_cast<std::int64_t>(st.st_size),
                                      manifest::mtime_secs(st));
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    entry.content_hash = disk_hash;
  }
  forget_unannounced_offers(blobs, mark, *root, entries, read->changes_only);
  return answer;
}

std::expected<std::vector<WireEntry>, std::string> build_manifest_answer(const std::string& db_path,
                                                                         const BlobStore& blobs) {
  auto answer = build_manifest_changes(db_path, blobs, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->entries);
}

ProtocolHandler manifest_protocol(std::string db_path, std::shared_ptr<BlobStore> blobs) {
  ProtocolHandler serve = [db_path, blobs](
                              std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    const std::string id = node_id_text(connection->remote_node_id());
    emit_sync_progress("serve", "documents", "running", id, 0, 0);
    SyncProgressGuard guard(id, "serve", "documents");
    // A puller that names what it already has gets the change list; the
    // empty request of older pullers (and anything unreadable) the array.
    auto request_bytes = co_await read_request(*connection);
    const std::optional<ManifestRequest> request =
        request_bytes ? read_manifest_request(*request_bytes) : std::nullopt;
    const std::optional<WirePosition> since = request ? request->since : std::nullopt;
    const auto build = [db_path, blobs, since] { return build_manifest_changes(db_path, *blobs, since); };
    auto answer = co_await build_keeping_alive(*connection, blocking_pool(), build);
    if (!answer) co_return std::unexpected(answer.error());
    const std::string json =
        request ? write_manifest_changes_answer(*answer) : write_manifest_answer(answer->entries);
    if (auto served = co_await serve_answer_frame(*connection, "manifest", json); !served) co_return served;
    util::console::out(
        fmt::format("device-sync manifest request from {}: served {} entries", short_id(id), answer->entries.size()));
    guard.succeed();
    co_return std::expected<void, std::string>{};
  };
  return paired_server(std::move(db_path), "device-sync manifest", std::move(serve));
}

}  // namespace device_sync
