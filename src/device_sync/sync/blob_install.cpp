#include "device_sync/sync/blob_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <ctime>
#include <future>

#include "db/core/error.hpp"
#include "db/sync/sync_manifest.hpp"
#include "util/console.hpp"
#include "util/system_error.hpp"

namespace device_sync::sync {

namespace fs = std::filesystem;

std::expected<void, std::string> download_blob(const BlobsClient& client, const BlobHash& hash, const NodeAddr& peer) {
  if (client.store->has_complete(hash)) return {};
  auto& io = client.endpoint->io();
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  asio::co_spawn(io, fetch_blob(*client.endpoint, client.store, peer, hash),
                 [done](std::exception_ptr error, std::expected<void, std::string> outcome) {
                   if (error) outcome = std::unexpected(std::string("transfer ended unexpectedly"));
                   done->set_value(std::move(outcome));
                 });
  // A node stopped meanwhile never finishes the transfer: give up then
  // instead of waiting for ever.
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (io.stopped()) return std::unexpected(std::string("download failed: the device-sync endpoint is closed"));
  }
  auto outcome = result.get();
  if (!outcome) return std::unexpected("download failed: " + outcome.error());
  return {};
}

std::expected<void, std::string> export_blob(const BlobsClient& client, const BlobHash& hash, const fs::path& path) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto exported = client.store->export_to(hash, absolute); !exported) {
    return std::unexpected("export failed: " + exported.error());
  }
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(util::errno_text());
  return {};
}

std::expected<void, std::string> set_file_mtime(const fs::path& path, std::int64_t timestamp) {
  if (timestamp <= 0) return {};
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(std::min(timestamp, now));
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return std::unexpected(util::errno_text());
  return {};
}

std::expected<void, std::string> install_blob_file(const BlobsClient& client, const NodeAddr& peer,
                                                   const fs::path& target, std::string_view content_hash,
                                                   std::int64_t timestamp, std::string_view relative_path) {
  auto hash = parse_blob_hash(content_hash);
  if (!hash) return std::unexpected("invalid hash from peer: " + hash.error());
  if (auto fetched = download_blob(client, *hash, peer); !fetched) return fetched;
  {
    const TargetTurn turn(target);
    const fs::path temp = temp_path_for(target);
    std::error_code ignored;
    fs::remove(temp, ignored);  // a leftover of an interrupted run
    if (auto exported = export_blob(client, *hash, temp); !exported) {
      fs::remove(temp, ignored);
      return exported;
    }
    if (auto replaced = replace_file(temp, target); !replaced) {
      fs::remove(temp, ignored);
      return std::unexpected("replacing " + target.string() + ": " + replaced.error());
    }
  }
  if (auto restored = set_file_mtime(target, timestamp); !restored) {
    util::console::err("device-sync: could not restore the edit time of " + std::string(relative_path) + ": " +
                       restored.error());
  }
  return {};
}

std::expected<void, std::string> install_pulled_file(const BlobsClient& client, const NodeAddr& peer,
                                                     const std::string& db_path, const fs::path& target,
                                                     const WireEntry& entry, SyncStats& stats) {
  if (auto installed =
          install_blob_file(client, peer, target, entry.content_hash, entry.timestamp, entry.relative_path);
      !installed) {
    return installed;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(util::errno_text());
  const std::int64_t mtime = st.st_mtime < 0 ? 0 : static_cast<std::int64_t>(st.st_mtime);
  if (auto row = db::upsert_manifest_entry(db_path, entry.relative_path, entry.content_hash,
                                           static_cast<std::int64_t>(st.st_size), mtime);
      !row) {
    return std::unexpected(db::fmt_db_error_redacted(row.error()));
  }
  stats.downloaded.push_back(entry.relative_path);
  return {};
}

}  // namespace device_sync::sync
