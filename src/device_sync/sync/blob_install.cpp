#include "device_sync/sync/blob_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <set>

#include "db/core/error.hpp"
#include "db/sync/sync_manifest.hpp"
#include "device_sync/sync/placement.hpp"
#include "util/console.hpp"
#include "util/system_error.hpp"

namespace device_sync::sync {

namespace {

namespace fs = std::filesystem;

// Targets being installed in this process. An install holds its target from
// clearing the temporary file to the rename, so a second install of the same
// target (a scheduled pass beside an on-demand run) waits instead of
// removing or renaming the first one's half-written file.
class TargetTurns {
 public:
  class Turn {
   public:
    Turn(TargetTurns& owner, fs::path target) : owner_(owner), target_(std::move(target)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.busy_.erase(target_);
      }
      owner_.freed_.notify_all();
    }

   private:
    TargetTurns& owner_;
    fs::path target_;
  };

  Turn take(const fs::path& target) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !busy_.contains(target); });
    busy_.insert(target);
    return Turn(*this, target);
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<fs::path> busy_;  // guarded by mutex_
};

TargetTurns& target_turns() {
  static TargetTurns turns;
  return turns;
}

}  // namespace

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

fs::path temp_path_for(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + ".velmorant-sync-tmp");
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
    const auto turn = target_turns().take(target);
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

std::expected<fs::path, std::string> write_conflict_copy(
    const fs::path& target, const std::function<std::expected<void, std::string>(const fs::path& temp)>& write) {
  const auto turn = target_turns().take(target);
  const fs::path temp = temp_path_for(target);
  std::error_code ignored;
  fs::remove(temp, ignored);  // a leftover of an interrupted run
  if (auto written = write(temp); !written) {
    fs::remove(temp, ignored);
    return std::unexpected(written.error());
  }
  auto copy = place_as_conflict_copy(temp, target);
  if (!copy) fs::remove(temp, ignored);
  return copy;
}

}  // namespace device_sync::sync
