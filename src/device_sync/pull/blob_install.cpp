#include "device_sync/pull/blob_install.hpp"
#include "util/expected.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "db/core/error.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/manifest.hpp"
#include "device_sync/pull/placement.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/side_by_side.hpp"
#include "util/system_error.hpp"

namespace device_sync::pull {

namespace {

namespace fs = std::filesystem;
using Outcome = util::Expected<void, std::string>;

// Targets being installed in this process. An install holds its target from
// clearing the temporary file to the rename, so a second install of the same
// target (a scheduled pass beside an on-demand run) waits instead of
// removing or renaming the first one's half-written file.
class TargetTurns {
 public:
  class Turn {
   public:
    Turn(TargetTurns& owner, fs::path target) : owner_(&owner), target_(std::move(target)) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), target_(std::move(other.target_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() { release(); }

    // Ends the turn early; the next install of the target may go on.
    void release() {
      if (!owner_) return;
      {
        util::MutexLock lock(owner_->mutex_);
        owner_->busy_.erase(target_);
      }
      owner_->freed_.notify_all();
      owner_ = nullptr;
    }

   private:
    TargetTurns* owner_;
    fs::path target_;
  };

  Turn take(const fs::path& target) {
    util::MutexLock lock(mutex_);
    freed_.wait(lock, [&]() REQUIRES(mutex_) { return !busy_.contains(target); });
    busy_.insert(target);
    return Turn(*this, target);
  }

 private:
  util::Mutex mutex_;
  std::condition_variable_any freed_;
  std::set<fs::path> busy_ GUARDED_BY(mutex_);
};

TargetTurns& target_turns() {
  static TargetTurns turns;
  return turns;
}

// Folders whose entries a write changed: they are synced before the write is
// reported, each once however many files it took.
using Folders = std::set<fs::path>;

// Creates the folders missing above `path`. Notes its folder and each folder
// that got a new one in it; the folders this call made go to `made`, the
// deepest first (one that another install made meanwhile is not among
// them). On failure the folders it made are gone again.
std::expected<void, std::string> make_parent_folders(const fs::path& path, Folders& changed,
                                                     std::vector<fs::path>& made) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  changed.insert(parent);
  std::error_code ec;
  std::vector<fs::path> missing;  // the deepest first
  for (fs::path folder = parent; folder.has_relative_path() && folder.has_parent_path(); folder = folder.parent_path()) {
    const fs::file_status status = fs::status(folder, ec);
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) return std::unexpected(util::errno_text(ENOTDIR));
      break;
    }
    missing.push_back(folder);
    changed.insert(folder.parent_path());
  }
  std::vector<fs::path> mine;  // the topmost first
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), 0777) == 0) {
      mine.push_back(*folder);
      continue;
    }
    const int error = errno;
    if (error == EEXIST && fs::is_directory(*folder, ec)) continue;
    for (auto undo = mine.rbegin(); undo != mine.rend(); ++undo) ::rmdir(undo->c_str());
    return std::unexpected(util::errno_text(error));
  }
  made.insert(made.end(), mine.rbegin(), mine.rend());
  return {};
}

// The folders that installs made for their files, with the number of
// installs at work below each. A failed install takes away those above its
// file that no other install is at work in and that are empty, the deepest
// first, so a failed transfer leaves nothing behind; a folder that existed
// before, or that holds anything, stays. (An install whose new folder went
// that way between making it and making its file there makes it again.)
class MadeFolders {
 public:
  // Counts an install at work in `folder`, for which it made the folders
  // `made`, in each made folder from `folder` up; gives those folders, the
  // deepest first, for leave().
  std::vector<fs::path> enter(const fs::path& folder, const std::vector<fs::path>& made) {
    util::MutexLock lock(mutex_);
    std::vector<fs::path> counted;
    for (fs::path at = folder;; at = at.parent_path()) {
      auto found = users_.find(at);
      if (found == users_.end()) {
        if (std::find(made.begin(), made.end(), at) == made.end()) break;
        found = users_.emplace(at, 0).first;
      }
      ++found->second;
      counted.push_back(at);
      if (!at.has_relative_path() || !at.has_parent_path()) break;
    }
    return counted;
  }

  // The install counted in these folders has ended; when it failed, the
  // ones it leaves with no install at work and nothing in them go.
  void leave(const std::vector<fs::path>& counted, bool failed) {
    util::MutexLock lock(mutex_);
    bool removing = failed;
    for (const auto& at : counted) {
      const auto found = users_.find(at);
      if (found == users_.end() || --found->second > 0) {
        removing = false;  // another install is at work there, and so above
        continue;
      }
      // A folder that holds anything keeps the ones above it too.
      removing = removing && ::rmdir(at.c_str()) == 0;
      users_.erase(found);
    }
  }

 private:
  util::Mutex mutex_;
  std::map<fs::path, int> users_ GUARDED_BY(mutex_);
};

MadeFolders& made_folders() {
  static MadeFolders folders;
  return folders;
}

// An install's place among those at work in the folder of its file: taken
// before the file is made, given up when the install ends (as a failure,
// unless it is given up as a success).
class FolderHold {
 public:
  FolderHold() = default;
  FolderHold(FolderHold&& other) noexcept : counted_(std::exchange(other.counted_, {})) {}
  FolderHold& operator=(FolderHold&&) = delete;
  ~FolderHold() { release(false); }

  void take(const fs::path& folder, const std::vector<fs::path>& made) {
    release(false);
    counted_ = made_folders().enter(folder, made);
  }
  void release(bool succeeded) {
    if (counted_.empty()) return;
    made_folders().leave(std::exchange(counted_, {}), !succeeded);
  }

 private:
  std::vector<fs::path> counted_;
};

// What a written install holds until its file is in place: the target's
// turn and its place in the folder.
struct Claim {
  TargetTurns::Turn turn;
  FolderHold folders;
};

// Opens `path` for reading with `flags` and syncs it; the operating
// system's text on failure.
[[nodiscard]] std::expected<void, std::string> sync_opened(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(util::errno_text());
  const bool synced = ::fsync(fd) == 0;
  const std::string error = synced ? std::string() : util::errno_text();
  ::close(fd);
  if (!synced) return std::unexpected(error);
  return {};
}

[[nodiscard]] std::expected<void, std::string> sync_folder(const fs::path& folder) {
  return sync_opened(folder, O_DIRECTORY);
}

[[nodiscard]] std::expected<void, std::string> sync_file(const fs::path& path) { return sync_opened(path, O_NOFOLLOW); }

// Syncs each folder, side by side (syncs that run together share the disk's
// flushes); the failures by folder.
std::map<fs::path, std::string> sync_folders(const Folders& folders) {
  const std::vector<fs::path> list(folders.begin(), folders.end());
  std::vector<std::expected<void, std::string>> synced(list.size());
  util::run_side_by_side(list.size(), kInstallsInFlight, [&](std::size_t i) { synced[i] = sync_folder(list[i]); });
  std::map<fs::path, std::string> failed;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!synced[i]) failed.emplace(list[i], synced[i].error());
  return failed;
}

// The first of `folders` that did not sync, as the failure of a write there.
[[nodiscard]] std::expected<void, std::string> check_synced(const Folders& folders,
                                                            const std::map<fs::path, std::string>& failed) {
  for (const auto& folder : folders)
    if (auto found = failed.find(folder); found != failed.end())
      return std::unexpected("syncing folder " + folder.string() + ": " + found->second);
  return {};
}

// Removes the temporary file an interrupted run left. Looking first spares
// the common case the folder's write lock, which an unlink takes even for a
// name that is not there.
void remove_leftover(const fs::path& temp) {
  struct stat st;
  if (::lstat(temp.c_str(), &st) == 0) std::remove(temp.c_str());
}

[[nodiscard]] std::expected<fs::path, std::string> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  return absolute;
}

// Makes the new file `path` (absolute) with `create`, after the folders
// missing above it, and holds its place in them in `folders`. A folder that
// another install's failure took away in the meantime is made again. When
// the file cannot be made ("export failed: <reason>"), the place is given
// up as a failure, which takes away the folders made for it.
template <typename Create>
auto create_in_folders(const fs::path& path, Folders& changed, FolderHold& folders, Create&& create)
    -> decltype(create()) {
  for (int attempt = 0;; ++attempt) {
    std::vector<fs::path> made;
    if (auto ready = make_parent_folders(path, changed, made); !ready) return std::unexpected(ready.error());
    folders.take(path.parent_path(), made);
    auto created = create();
    if (created) return created;
    std::error_code ec;
    const bool folder_went = !fs::is_directory(path.parent_path(), ec);
    folders.release(false);
    if (!folder_went || attempt >= 3) return std::unexpected("export failed: " + created.error());
  }
}

// Copies the blob held in the store to the new file `path` (absolute) as
// create_in_folders() makes it.
[[nodiscard]] std::expected<void, std::string> export_to_new(const BlobsClient& client, const BlobHash& hash,
                                                             const fs::path& path, Folders& changed,
                                                             FolderHold& folders, BlobStore::ExportSync sync) {
  return create_in_folders(path, changed, folders, [&] { return client.store->export_to(hash, path, sync); });
}

// Receives the blob from the peer straight into the new file `temp`
// (absolute), made as create_in_folders() makes it, verified against the
// hash and synced there or left to the caller. On failure the file is gone
// (the caller gives up the place in its folders).
[[nodiscard]] std::expected<void, std::string> receive_to_temp(BlobFetcher& fetcher, const BlobHash& hash,
                                                               std::optional<std::uint64_t> declared_size,
                                                               const fs::path& temp, Folders& changed,
                                                               FolderHold& folders, BlobStore::ExportSync sync) {
  auto writer = create_in_folders(temp, changed, folders, [&] { return BlobWriter::to_new_file(temp, hash); });
  if (!writer) return std::unexpected(writer.error());
  std::expected<void, std::string> done = fetcher.fetch_into(hash, declared_size, *writer);
  if (!done) done = std::unexpected("download failed: " + done.error());
  { BlobWriter ended = std::move(*writer); }  // removes the file unless it was committed
  if (done && sync == BlobStore::ExportSync::File) {
    if (auto synced = sync_file(temp); !synced) done = std::unexpected("export failed: " + synced.error());
  }
  if (!done) ::unlink(temp.c_str());
  return done;
}

// A small blob that arrived with others: written to the new file `temp`
// and verified there as receive_to_temp() does; a write that fails or
// content that does not match ends the fetcher's connection as a fetch of
// it alone would.
[[nodiscard]] std::expected<void, std::string> write_received(BlobFetcher& fetcher, const BlobHash& hash,
                                                              std::string_view content, const fs::path& temp,
                                                              Folders& changed, FolderHold& folders) {
  auto writer = create_in_folders(temp, changed, folders, [&] { return BlobWriter::to_new_file(temp, hash); });
  if (!writer) return std::unexpected(writer.error());
  std::expected<void, std::string> done = writer->write(content);
  if (!done) {
    fetcher.close_connection(kBlobMismatchCode, "could not store the blob");
  } else if (auto committed = writer->commit(); !committed) {
    fetcher.close_connection(kBlobMismatchCode, "content does not match its hash");
    done = std::unexpected(committed.error());
  }
  if (!done) {
    { BlobWriter ended = std::move(*writer); }
    ::unlink(temp.c_str());
    return std::unexpected("download failed: " + done.error());
  }
  return {};
}

// The first install steps: parse the peer's hash, then, holding the target's
// turn, the content into the temporary sibling (synced there or left to the
// caller): straight from the peer (or `received` from it already), or
// exported from the store when it holds the blob already. Gives the turn and
// the place in the folders, to be held until the rename; on failure the
// folders made for the file are gone again.
[[nodiscard]] std::expected<Claim, std::string> write_temp(
    const BlobsClient& client, BlobFetcher& fetcher, const fs::path& target, std::string_view content_hash,
    std::optional<std::uint64_t> declared_size, Folders& changed, BlobStore::ExportSync sync,
    const std::string* received = nullptr) {
  auto hash = parse_blob_hash(content_hash);
  if (!hash) return std::unexpected("invalid hash from peer: " + hash.error());
  auto turn = target_turns().take(target);
  const fs::path temp = temp_path_for(target);
  remove_leftover(temp);
  auto absolute = absolute_path(temp);
  if (!absolute) return std::unexpected(absolute.error());
  FolderHold folders;
  std::expected<void, std::string> written;
  if (received) {
    written = write_received(fetcher, *hash, *received, *absolute, changed, folders);
  } else if (!client.store->has_complete(*hash)) {
    written = receive_to_temp(fetcher, *hash, declared_size, *absolute, changed, folders, sync);
  } else {
    written = export_to_new(client, *hash, *absolute, changed, folders, sync);
  }
  if (!written) {
    std::error_code ignored;
    fs::remove(*absolute, ignored);
    folders.release(false);
    return std::unexpected(written.error());
  }
  return Claim{std::move(turn), std::move(folders)};
}

// One rename that replaces an existing file at `to`; the reason on failure.
[[nodiscard]] std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(util::errno_text());
  return {};
}

// The last install steps: the rename of the written temporary file onto the
// target, which ends the claim, then the edit time.
[[nodiscard]] std::expected<void, std::string> place_temp(const fs::path& target, bool may_replace,
                                                          std::int64_t timestamp, std::string_view relative_path,
                                                          Claim claim) {
  const fs::path temp = temp_path_for(target);
  std::expected<void, std::string> replaced;
  if (may_replace) {
    replaced = replace_file(temp, target);
  } else if (const auto placed = rename_without_replacing(temp, target); !placed) {
    replaced = std::unexpected(util::errno_text(placed.error()));
  }
  if (!replaced) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    claim.folders.release(false);
    return std::unexpected("replacing " + target.string() + ": " + replaced.error());
  }
  claim.turn.release();
  claim.folders.release(true);
  if (auto restored = set_file_mtime(target, timestamp); !restored) {
    util::console::err("device-sync: could not restore the edit time of " + std::string(relative_path) + ": " +
                       restored.error());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> download_blob(const BlobsClient& client, const BlobHash& hash, const NodeAddr& peer,
                                               std::optional<std::uint64_t> declared_size) {
  BlobFetcher fetcher(client, peer);
  if (auto fetched = fetcher.fetch(hash, declared_size); !fetched) return std::unexpected("download failed: " + fetched.error());
  return {};
}

std::expected<void, std::string> export_blob(const BlobsClient& client, const BlobHash& hash, const fs::path& path) {
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  auto absolute = absolute_path(path);
  if (!absolute) return std::unexpected(absolute.error());
  Folders changed;
  FolderHold folders;
  if (auto exported = export_to_new(client, hash, *absolute, changed, folders, BlobStore::ExportSync::File); !exported)
    return exported;
  folders.release(true);
  return check_synced(changed, sync_folders(changed));
}

fs::path temp_path_for(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + ".velmorant-sync-tmp");
}

void remove_leftover_temp(const fs::path& target) {
  const auto turn = target_turns().take(target);
  remove_leftover(temp_path_for(target));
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
  Folders changed;
  BlobFetcher fetcher(client, peer);
  auto claim = write_temp(client, fetcher, target, content_hash, std::nullopt, changed, BlobStore::ExportSync::File);
  if (!claim) return std::unexpected(claim.error());
  if (auto placed = place_temp(target, true, timestamp, relative_path, std::move(*claim)); !placed) return placed;
  return check_synced(changed, sync_folders(changed));
}

std::expected<void, std::string> install_pulled_file(const BlobsClient& client, const NodeAddr& peer,
                                                     const std::string& db_path, const fs::path& target,
                                                     const WireEntry& entry, SyncStats& stats) {
  const PulledFile file{target, entry, true};
  return install_pulled_files(client, peer, db_path, std::span(&file, 1), stats).front();
}

// --- PulledFileInstaller -------------------------------------------------

namespace {

// Files installed together reach the disk and the manifest in groups of
// up to this many.
constexpr std::size_t kInstallGroup = 256;
// Files waiting for a thread at most: the caller then waits in add().
constexpr std::size_t kQueuedInstalls = 4 * kInstallGroup;
// Written files waiting for their group's commit at most: the threads then
// wait for the commit.
constexpr std::size_t kWrittenInstalls = 4 * kInstallGroup;
// Small files asked for together at most (a pull of many small files
// otherwise waits a round trip for each).
constexpr std::size_t kSmallTogether = 16;
// The longest a written file waits for its commit.
constexpr auto kCommitDelay = std::chrono::milliseconds(50);

}  // namespace

// The threads fetch and write each file to its temporary sibling, holding
// the target's turn; a committer takes the written files in groups, syncs
// them, renames each onto its target (which ends its turn), syncs the
// folders and writes the rows. It commits at least every kCommitDelay, so a
// turn held for a commit is never held for long, whoever waits for it.
struct PulledFileInstaller::State {
  State(const BlobsClient& c, NodeAddr p, std::string db) : client(c), peer(std::move(p)), db_path(std::move(db)) {}

  struct Job {
    std::size_t index;
    PulledFile file;
  };
  // A file written to its temporary sibling, not synced or renamed yet.
  struct Written {
    std::size_t index;
    PulledFile file;
    Folders changed;
    Claim claim;
  };

  const BlobsClient client;
  const NodeAddr peer;
  const std::string db_path;

  util::Mutex mutex;
  std::condition_variable_any work_ready;    // a job was queued, or the end came
  std::condition_variable_any room;          // a job left the queue
  std::condition_variable_any commit_ready;  // a group filled, or the end came
  std::condition_variable_any committed;     // written files left for a commit
  std::deque<Job> queue GUARDED_BY(mutex);
  bool closing GUARDED_BY(mutex) = false;         // no more jobs come
  bool workers_done GUARDED_BY(mutex) = false;    // no more written files come
  bool finished = false;                          // the owner's own: finish() ran
  std::vector<std::string> paths;                 // by index
  std::vector<std::optional<Outcome>> outcomes GUARDED_BY(mutex);  // by index, set once settled
  std::vector<Written> written GUARDED_BY(mutex);                  // the group being gathered
  std::vector<std::jthread> workers;
  std::jthread committer;

  void settle(std::size_t index, Outcome outcome) {
    util::MutexLock lock(mutex);
    outcomes[index] = std::move(outcome);
  }

  void work() {
    BlobFetcher fetcher(client, peer);
    for (;;) {
      std::vector<Job> jobs;
      {
        util::MutexLock lock(mutex);
        work_ready.wait(lock, [&]() REQUIRES(mutex) { return !queue.empty() || closing; });
        if (queue.empty()) return;
        // Small files waiting one after another go together.
        do {
          jobs.push_back(std::move(queue.front()));
          queue.pop_front();
        } while (jobs.size() < kSmallTogether && is_small(jobs.front()) && !queue.empty() && is_small(queue.front()));
      }
      room.notify_all();
      std::vector<std::optional<std::string>> received = fetch_together(fetcher, jobs);
      for (std::size_t i = 0; i < jobs.size(); ++i)
        install(fetcher, std::move(jobs[i]), received[i] ? &*received[i] : nullptr);
    }
  }

  static bool is_small(const Job& job) { return job.file.entry.size && *job.file.entry.size <= kSmallBlob; }

  // By job, the content of each small file that came from the peer with
  // others: the files whose content the store does not hold are asked for
  // together when there are several.
  std::vector<std::optional<std::string>> fetch_together(BlobFetcher& fetcher, const std::vector<Job>& jobs) const {
    std::vector<std::optional<std::string>> received(jobs.size());
    if (jobs.size() < 2) return received;
    std::vector<std::size_t> asked;
    std::vector<std::pair<BlobHash, std::uint64_t>> wanted;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const auto hash = parse_blob_hash(jobs[i].file.entry.content_hash);
      if (!is_small(jobs[i]) || !hash || client.store->has_complete(*hash)) continue;
      asked.push_back(i);
      wanted.emplace_back(*hash, *jobs[i].file.entry.size);
    }
    if (wanted.size() < 2) return received;
    auto contents = fetcher.fetch_small(wanted);
    for (std::size_t k = 0; k < contents.size(); ++k) received[asked[k]] = std::move(contents[k]);
    return received;
  }

  void install(BlobFetcher& fetcher, Job job, const std::string* received) {
    Folders changed;
    auto claim = write_temp(client, fetcher, job.file.target, job.file.entry.content_hash, job.file.entry.size,
                            changed, BlobStore::ExportSync::ByCaller, received);
    if (!claim) {
      settle(job.index, std::unexpected(claim.error()));
      return;
    }
    util::MutexLock lock(mutex);
    committed.wait(lock, [&]() REQUIRES(mutex) { return written.size() < kWrittenInstalls; });
    written.push_back({job.index, std::move(job.file), std::move(changed), std::move(*claim)});
    if (written.size() >= kInstallGroup) commit_ready.notify_one();
  }

  void commit_groups() {
    for (;;) {
      std::vector<Written> group;
      {
        util::MutexLock lock(mutex);
        commit_ready.wait_for(lock, kCommitDelay,
                              [&]() REQUIRES(mutex) { return written.size() >= kInstallGroup || workers_done; });
        if (written.empty() && workers_done) return;
        group.swap(written);
      }
      committed.notify_all();
      if (!group.empty()) commit(std::move(group));
    }
  }

  // Puts a group in place: its files on disk, renamed, their folders synced,
  // their rows written in one transaction.
  void commit(std::vector<Written> group) {
    std::vector<std::pair<std::size_t, Outcome>> settled;
    std::vector<std::expected<void, std::string>> synced(group.size());
    util::run_side_by_side(group.size(), kInstallsInFlight,
                           [&](std::size_t i) { synced[i] = sync_file(temp_path_for(group[i].file.target)); });
    struct Placed {
      std::size_t index;
      const Folders* changed;
      db::ManifestRowWrite row;
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < group.size(); ++i) {
      Written& file = group[i];
      const fs::path& target = file.file.target;
      const WireEntry& entry = file.file.entry;
      if (!synced[i]) {
        settled.emplace_back(file.index, std::unexpected("export failed: " + synced[i].error()));
        std::error_code ignored;
        fs::remove(temp_path_for(target), ignored);
        file.claim.turn.release();
        file.claim.folders.release(false);
        continue;
      }
      // An edit of the placed file from here on gets an mtime from here on.
      const std::int64_t placing = manifest::now_ns();
      if (auto done = place_temp(target, file.file.may_replace, entry.timestamp, entry.relative_path,
                                 std::move(file.claim));
          !done) {
        settled.emplace_back(file.index, std::move(done));
        continue;
      }
      struct stat st;
      if (::stat(target.c_str(), &st) != 0) {
        settled.emplace_back(file.index, std::unexpected(util::errno_text()));
        continue;
      }
      const std::int64_t mtime = st.st_mtime < 0 ? 0 : static_cast<std::int64_t>(st.st_mtime);
      placed.push_back({file.index,
                        &file.changed,
                        {entry.relative_path, entry.content_hash, static_cast<std::int64_t>(st.st_size), mtime,
                         manifest::vouched_identity(st, placing)}});
    }
    Folders folders;
    for (const auto& file : placed) folders.insert(file.changed->begin(), file.changed->end());
    const auto unsynced = sync_folders(folders);
    std::vector<std::size_t> recorded;
    std::vector<db::ManifestRowWrite> rows;
    for (auto& file : placed) {
      if (auto synced = check_synced(*file.changed, unsynced); !synced) {
        settled.emplace_back(file.index, std::move(synced));
        continue;
      }
      recorded.push_back(file.index);
      rows.push_back(std::move(file.row));
    }
    const auto stored = db::upsert_manifest_entries(db_path, rows);
    for (const std::size_t index : recorded)
      settled.emplace_back(index, stored ? Outcome{} : std::unexpected(db::fmt_db_error_redacted(stored.error())));
    util::MutexLock lock(mutex);
    for (auto& [index, outcome] : settled) outcomes[index] = std::move(outcome);
  }
};

PulledFileInstaller::PulledFileInstaller(const BlobsClient& client, NodeAddr peer, std::string db_path)
    : state_(std::make_unique<State>(client, std::move(peer), std::move(db_path))) {}

PulledFileInstaller::~PulledFileInstaller() {
  SyncStats ignored;
  (void)finish(ignored);
}

void PulledFileInstaller::add(PulledFile file) {
  State& s = *state_;
  {
    util::MutexLock lock(s.mutex);
    s.room.wait(lock, [&]() REQUIRES(s.mutex) { return s.queue.size() < kQueuedInstalls; });
    const std::size_t index = s.outcomes.size();
    s.paths.push_back(file.entry.relative_path);
    s.outcomes.emplace_back();
    s.queue.push_back({index, std::move(file)});
    // A thread more for each file until all are running: a pull of a few
    // files opens a few connections.
    if (s.workers.size() < kInstallsInFlight) s.workers.emplace_back([&s] { s.work(); });
    if (!s.committer.joinable()) s.committer = std::jthread([&s] { s.commit_groups(); });
  }
  s.work_ready.notify_one();
}

std::vector<std::expected<void, std::string>> PulledFileInstaller::finish(SyncStats& stats) {
  State& s = *state_;
  if (s.finished) return {};
  {
    util::MutexLock lock(s.mutex);
    s.closing = true;
  }
  s.work_ready.notify_all();
  s.workers.clear();  // joins
  {
    util::MutexLock lock(s.mutex);
    s.workers_done = true;
  }
  s.commit_ready.notify_all();
  if (s.committer.joinable()) s.committer.join();
  s.finished = true;
  // Every worker and the committer have ended; the lock only says so.
  util::MutexLock lock(s.mutex);
  std::vector<std::expected<void, std::string>> outcomes;
  outcomes.reserve(s.outcomes.size());
  for (std::size_t i = 0; i < s.outcomes.size(); ++i) {
    outcomes.push_back(std::move(*s.outcomes[i]));
    if (outcomes.back()) stats.downloaded.push_back(std::move(s.paths[i]));
  }
  return outcomes;
}

std::vector<std::expected<void, std::string>> install_pulled_files(const BlobsClient& client, const NodeAddr& peer,
                                                                   const std::string& db_path,
                                                                   std::span<const PulledFile> files,
                                                                   SyncStats& stats) {
  PulledFileInstaller installer(client, peer, db_path);
  for (const auto& file : files) installer.add(file);
  return installer.finish(stats);
}

std::expected<fs::path, std::string> write_conflict_copy(
    const fs::path& target, const std::function<std::expected<void, std::string>(const fs::path& temp)>& write) {
  const auto turn = target_turns().take(target);
  const fs::path temp = temp_path_for(target);
  std::error_code ignored;
  remove_leftover(temp);
  if (auto written = write(temp); !written) {
    fs::remove(temp, ignored);
    return std::unexpected(written.error());
  }
  auto copy = place_as_conflict_copy(temp, target);
  if (!copy) fs::remove(temp, ignored);
  return copy;
}

}  // namespace device_sync::pull
