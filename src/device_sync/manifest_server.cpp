#include "device_sync/manifest_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <optional>

#include "db/core/error.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/activity.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/manifest.hpp"
#include "device_sync/node.hpp"
#include "device_sync/protocols.hpp"
#include "util/console.hpp"
#include "util/paths.hpp"
#include "util/side_by_side.hpp"

namespace device_sync {

namespace fs = std::filesystem;

namespace sync {

WireEntry wire_entry_from_row(db::ManifestRowRead row) {
  WireEntry entry{std::move(row.relative_path), std::move(row.content_hash), row.deleted, row.mtime, std::nullopt};
  // The size travels so that a puller can refuse a longer transfer.
  if (row.size >= 0) entry.size = static_cast<std::uint64_t>(row.size);
  return entry;
}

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

// Threads that import the content a manifest answer needs.
constexpr std::size_t kImportThreads = 4;

}  // namespace

std::expected<std::vector<WireEntry>, std::string> build_manifest_answer(const std::string& db_path,
                                                                         const BlobStore& blobs) {
  auto root = require_sync_root(db_path);
  if (!root) return std::unexpected(root.error());
  auto described = db::get_app_setting(db_path, "sync_manifest_root");
  if (!described) return std::unexpected(db::fmt_db_error_redacted(described.error()));
  if (*described && **described != util::normalize_path(*root))
    return std::unexpected("the sync manifest still describes the previous sync folder " + **described);

  auto rows = db::list_sync_manifest_rows(db_path, true);
  if (!rows) return std::unexpected(db::fmt_db_error_redacted(rows.error()));
  std::vector<WireEntry> entries;
  entries.reserve(rows->size());
  for (auto& row : *rows) entries.push_back(sync::wire_entry_from_row(std::move(row)));

  // Live content the store does not hold is imported, on a few threads at
  // once: a first pull of a large folder waits for all of it.
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].deleted) continue;
    if (auto hash = parse_blob_hash(entries[i].content_hash); !hash || !blobs.has_complete(*hash)) missing.push_back(i);
  }
  std::vector<std::optional<BlobHash>> imported(missing.size());
  util::run_side_by_side(missing.size(), kImportThreads, [&](std::size_t k) {
    if (auto hash = blobs.import_file(fs::path(*root) / entries[missing[k]].relative_path)) imported[k] = *hash;
  });

  // A file that no longer holds its recorded content is served as it is now.
  for (std::size_t k = 0; k < missing.size(); ++k) {
    if (!imported[k]) continue;
    WireEntry& entry = entries[missing[k]];
    const std::string disk_hash = blob_hash_text(*imported[k]);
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
  return entries;
}

ProtocolHandler manifest_protocol(std::string db_path, std::shared_ptr<BlobStore> blobs) {
  ProtocolHandler serve = [db_path, blobs](
                              std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    const std::string id = node_id_text(connection->remote_node_id());
    emit_sync_progress("serve", "documents", "running", id, 0, 0);
    SyncProgressGuard guard(id, "serve", "documents");
    auto answer = co_await asio::co_spawn(
        blocking_pool(), [&]() -> asio::awaitable<std::expected<std::vector<WireEntry>, std::string>> {
          co_return build_manifest_answer(db_path, *blobs);
        },
        asio::use_awaitable);
    if (!answer) co_return std::unexpected(answer.error());
    if (auto served = co_await serve_answer_frame(*connection, "manifest", write_manifest_answer(*answer)); !served)
      co_return served;
    util::console::out(
        fmt::format("device-sync manifest request from {}: served {} entries", short_id(id), answer->size()));
    guard.succeed();
    co_return std::expected<void, std::string>{};
  };
  return paired_server(std::move(db_path), "device-sync manifest", std::move(serve));
}

}  // namespace device_sync
