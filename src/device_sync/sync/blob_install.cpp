/*
 * Turns blobs held by a peer into files on disk and records pulled files in the manifest. A file
 * is fetched into the blob store, exported to a temporary name beside its target, renamed into
 * place and given its edit time; the folders this changed are synced afterwards. The single-file
 * functions do this on the calling thread, while PulledFileInstaller spreads files over worker
 * threads and commits them in groups, folders first and manifest rows second. That order keeps a
 * row from being written for a file whose folder entry failed to sync. Installs and conflict
 * copies share one set of per-target turns, because both use the target's temporary name.
 */
#include "device_sync/sync/blob_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "db/core/error.hpp"
#include "db/sync/sync_manifest.hpp"
#include "device_sync/sync/placement.hpp"
#include "util/console.hpp"
#include "util/system_error.hpp"

namespace device_sync::sync {

namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, std::string>;

// Targets being installed in this process. An install holds its target from
// clearing the temporary file to the rename, so a second install of the same
// target (a scheduled pass beside an on-demand run) waits instead of
// removing or renaming the first one's half-written file.
class TargetTurns {
 public:
  // Holds one target from take() until it is destroyed. It cannot be copied, since the first copy
  // to go would free the target while the other still relied on it; take() can still return one
  // because the object is built in place.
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
      // Wakes all waiters because they may wait for different targets. A single wake could reach a
      // thread whose target is still busy and leave the right one asleep.
      owner_.freed_.notify_all();
    }

   private:
    TargetTurns& owner_;
    fs::path target_;
  };

  // Finding the target free and marking it busy happen under one lock, so two threads cannot both
  // get it. A thread that already holds a target must not take it again, as it would wait for
  // itself. The key is the path as given, so callers have to spell a target the same way.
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
  // One instance serves the whole process; turns kept per installer would not hold back a second
  // run.
  static TargetTurns turns;
  return turns;
}

// Folders whose entries a write changed: they are synced before the write is
// reported, each once however many files it took.
using Folders = std::set<fs::path>;

// Creates the folders missing above `path`. Notes its folder and each folder
// that got a new one in it.
std::expected<void, std::string> make_parent_folders(const fs::path& path, Folders& changed) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent path, so nothing is created or noted for it.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::path existing = parent;
  // Finds the nearest folder that exists before any is created, since afterwards the new ones
  // could not be told apart. For /v/a/b/f.md with just /v present this stops at /v, and the loop
  // below notes /v/a/b, /v/a and /v. If the parent was there already, it alone is noted.
  while (!fs::exists(existing, ec) && existing.has_relative_path() && existing.has_parent_path())
    existing = existing.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  for (fs::path folder = parent;; folder = folder.parent_path()) {
    changed.insert(folder);
    if (folder == existing || !folder.has_relative_path() || !folder.has_parent_path()) break;
  }
  return {};
}

// A new or renamed entry is made durable by fsync on the folder that holds it; syncing the file
// itself does not cover its name.
std::expected<void, std::string> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::errno_text());
  const bool synced = ::fsync(fd) == 0;
  // The text is taken before close, which may overwrite errno.
  const std::string error = synced ? std::string() : util::errno_text();
  ::close(fd);
  if (!synced) return std::unexpected(error);
  return {};
}

// Syncs each folder; the failures by folder.
std::map<fs::path, std::string> sync_folders(const Folders& folders) {
  // Goes on after a failure, so that each file of a group can be judged by its own folders.
  std::map<fs::path, std::string> failed;
  for (const auto& folder : folders)
    if (auto synced = sync_folder(folder); !synced) failed.emplace(folder, synced.error());
  return failed;
}

// The first of `folders` that did not sync, as the failure of a write there.
std::expected<void, std::string> check_synced(const Folders& folders, const std::map<fs::path, std::string>& failed) {
  for (const auto& folder : folders)
    if (auto found = failed.find(folder); found != failed.end())
      return std::unexpected("syncing folder " + folder.string() + ": " + found->second);
  return {};
}

// Removes the temporary file an interrupted run left. Looking first spares
// the common case the folder's write lock, which an unlink takes even for a
// name that is not there.
void remove_leftover(const fs::path& temp) {
  // lstat does not follow links, so a dangling link under this name is found too, and the link
  // itself is removed.
  struct stat st;
  if (::lstat(temp.c_str(), &st) == 0) std::remove(temp.c_str());
}

// The folders are noted before the export runs, so `changed` may be filled even when this fails.
// The store is given an absolute path.
std::expected<void, std::string> export_noting(const BlobsClient& client, const BlobHash& hash, const fs::path& path,
                                               Folders& changed) {
  if (auto made = make_parent_folders(path, changed); !made) return made;
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto exported = client.store->export_to(hash, absolute); !exported) {
    return std::unexpected("export failed: " + exported.error());
  }
  return {};
}

// install_blob_file up to the edit time, without syncing the folders it
// notes in `changed`.
std::expected<void, std::string> place_blob_file(const BlobsClient& client, BlobFetcher& fetcher,
                                                 const fs::path& target, std::string_view content_hash,
                                                 std::int64_t timestamp, std::string_view relative_path,
                                                 bool may_replace, Folders& changed) {
  auto hash = parse_blob_hash(content_hash);
  if (!hash) return std::unexpected("invalid hash from peer: " + hash.error());
  // The fetch comes before the turn is taken, so a slow download does not hold up another install
  // of the same target.
  if (auto fetched = fetcher.fetch(*hash); !fetched) return std::unexpected("download failed: " + fetched.error());
  {
    const auto turn = target_turns().take(target);
    const fs::path temp = temp_path_for(target);
    std::error_code ignored;
    remove_leftover(temp);
    // The clean-up runs while the turn is still held, when no other install can own the temporary
    // file. Its own error is dropped so that the export's failure is the one reported.
    if (auto exported = export_noting(client, *hash, temp, changed); !exported) {
      fs::remove(temp, ignored);
      return exported;
    }
    std::expected<void, std::string> replaced;
    // replace_file renames over an existing target. Without may_replace the other rename is used,
    // whose errno number is turned into text here; either failure then removes the temporary file
    // and is reported in the same form.
    if (may_replace) {
      replaced = replace_file(temp, target);
    } else if (const auto placed = rename_without_replacing(temp, target); !placed) {
      replaced = std::unexpected(util::errno_text(placed.error()));
    }
    if (!replaced) {
      fs::remove(temp, ignored);
      return std::unexpected("replacing " + target.string() + ": " + replaced.error());
    }
  }
  // By now the content is in place and the turn is given back. A failure here is therefore printed
  // and does not fail the install.
  if (auto restored = set_file_mtime(target, timestamp); !restored) {
    util::console::err("device-sync: could not restore the edit time of " + std::string(relative_path) + ": " +
                       restored.error());
  }
  return {};
}

}  // namespace

// Fills the blob store and writes no file; export_blob does that part.
std::expected<void, std::string> download_blob(const BlobsClient& client, const BlobHash& hash, const NodeAddr& peer) {
  BlobFetcher fetcher(client, peer);
  if (auto fetched = fetcher.fetch(hash); !fetched) return std::unexpected("download failed: " + fetched.error());
  return {};
}

// Writes straight to `path`, with no temporary name and no turn, and reports success once the
// changed folders are synced.
std::expected<void, std::string> export_blob(const BlobsClient& client, const BlobHash& hash, const fs::path& path) {
  Folders changed;
  if (auto exported = export_noting(client, hash, path, changed); !exported) return exported;
  return check_synced(changed, sync_folders(changed));
}

// The name lies in the target's own folder, which keeps the later rename within one directory:
// /v/n.md gives /v/n.md.velmorant-sync-tmp. It depends on the target alone, so two installs of one
// target share it and need the turn.
fs::path temp_path_for(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + ".velmorant-sync-tmp");
}

// POSIX rename swaps the name in one step, so a reader opens either the old file or the new one,
// never a partial one.
std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(util::errno_text());
  return {};
}

// A timestamp of zero or less leaves the file's time alone and counts as success. A time in the
// future is capped at the clock: 2000 at clock 1500 is stored as 1500. The access time is left as
// it is.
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

// Replaces an existing target and writes no manifest row; install_pulled_file is the variant that
// does.
std::expected<void, std::string> install_blob_file(const BlobsClient& client, const NodeAddr& peer,
                                                   const fs::path& target, std::string_view content_hash,
                                                   std::int64_t timestamp, std::string_view relative_path) {
  Folders changed;
  BlobFetcher fetcher(client, peer);
  if (auto placed = place_blob_file(client, fetcher, target, content_hash, timestamp, relative_path, true, changed);
      !placed)
    return placed;
  return check_synced(changed, sync_folders(changed));
}

// Runs a group of one. Outcomes come back in the order of the files, so the first is this file's.
std::expected<void, std::string> install_pulled_file(const BlobsClient& client, const NodeAddr& peer,
                                                     const std::string& db_path, const fs::path& target,
                                                     const WireEntry& entry, SyncStats& stats) {
  const PulledFile file{target, entry, true};
  return install_pulled_files(client, peer, db_path, std::span(&file, 1), stats).front();
}

// --- PulledFileInstaller -------------------------------------------------

namespace {

// Files waiting for a thread at most: the caller then waits in add().
constexpr std::size_t kQueuedInstalls = 4 * kInstallGroup;

}  // namespace

// `mutex` guards the queue, the closing flag, the paths, the outcomes and the group being
// gathered. commit() takes commit_mutex first and `mutex` inside it, so neither a worker nor
// finish() may call commit() while holding `mutex`. Workers keep a reference to this object and
// must be joined before it goes.
struct PulledFileInstaller::State {
  State(const BlobsClient& c, NodeAddr p, std::string db) : client(c), peer(std::move(p)), db_path(std::move(db)) {}

  struct Job {
    std::size_t index;
    PulledFile file;
  };
  // A file in its place whose folders and row are not committed yet.
  struct Placed {
    std::size_t index;
    Folders changed;
    db::ManifestRowWrite row;
  };

  const BlobsClient client;
  const NodeAddr peer;
  const std::string db_path;

  std::mutex mutex;
  std::condition_variable work_ready;  // a job was queued, or the end came
  std::condition_variable room;        // a job left the queue
  std::deque<Job> queue;
  bool closing = false;
  // Makes a second finish() return at once, as the one from the destructor does after an explicit
  // call.
  bool finished = false;
  std::vector<std::string> paths;                 // by index
  std::vector<std::optional<Outcome>> outcomes;  // by index, set once settled
  std::vector<Placed> placed;                     // the group being gathered
  std::vector<std::jthread> workers;

  std::mutex commit_mutex;  // one group commits at a time

  // Each worker keeps one fetcher for all its jobs. It ends when the queue is empty and closing is
  // set, so jobs still queued when finish() is called are carried out.
  void work() {
    BlobFetcher fetcher(client, peer);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return !queue.empty() || closing; });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      room.notify_one();
      Placed done{job.index, {}, {}};
      const WireEntry& entry = job.file.entry;
      Outcome outcome = place_blob_file(client, fetcher, job.file.target, entry.content_hash, entry.timestamp,
                                        entry.relative_path, job.file.may_replace, done.changed);
      struct stat st;
      // Read after the edit time was set, so the row holds the size and time the file really has
      // on disk, including a capped or unrestored time. A time before 1970 is stored as 0.
      if (outcome && ::stat(job.file.target.c_str(), &st) != 0) outcome = std::unexpected(util::errno_text());
      if (outcome) {
        const std::int64_t mtime = st.st_mtime < 0 ? 0 : static_cast<std::int64_t>(st.st_mtime);
        done.row = {entry.relative_path, entry.content_hash, static_cast<std::int64_t>(st.st_size), mtime};
      }
      std::vector<Placed> group;
      {
        std::lock_guard lock(mutex);
        // A failed file is settled at once and does not join a group, so it gets no row.
        if (!outcome) {
          outcomes[job.index] = std::move(outcome);
          continue;
        }
        placed.push_back(std::move(done));
        // The swap leaves an empty list for the next group. The worker that filled this one
        // commits it after releasing the lock, while the others go on placing files.
        if (placed.size() >= kInstallGroup) group.swap(placed);
      }
      if (!group.empty()) commit(std::move(group));
    }
  }

  // Syncs the group's folders, then writes the rows of the files whose
  // folders synced in one transaction.
  void commit(std::vector<Placed> group) {
    std::lock_guard turn(commit_mutex);
    Folders folders;
    for (const auto& file : group) folders.insert(file.changed.begin(), file.changed.end());
    const auto unsynced = sync_folders(folders);
    std::vector<std::pair<std::size_t, Outcome>> settled;
    std::vector<std::size_t> recorded;
    std::vector<db::ManifestRowWrite> rows;
    for (auto& file : group) {
      // A file with an unsynced folder fails alone; the rest of its group still gets rows.
      if (auto synced = check_synced(file.changed, unsynced); !synced) {
        settled.emplace_back(file.index, std::move(synced));
        continue;
      }
      recorded.push_back(file.index);
      rows.push_back(std::move(file.row));
    }
    // The rows share one result: if the write fails, every file in `recorded` is reported as
    // failed although it is already in place.
    const auto written = db::upsert_manifest_entries(db_path, rows);
    for (const std::size_t index : recorded)
      settled.emplace_back(index, written ? Outcome{} : std::unexpected(db::fmt_db_error_redacted(written.error())));
    // Taken just for storing the outcomes, so the slow folder syncs and the database write do not
    // block workers at the queue.
    std::lock_guard lock(mutex);
    for (auto& [index, outcome] : settled) outcomes[index] = std::move(outcome);
  }
};

PulledFileInstaller::PulledFileInstaller(const BlobsClient& client, NodeAddr peer, std::string db_path)
    : state_(std::make_unique<State>(client, std::move(peer), std::move(db_path))) {}

// Joins the workers before State is freed. If finish() was not called before, queued files are
// still installed, but their outcomes and stats are dropped.
PulledFileInstaller::~PulledFileInstaller() {
  SyncStats ignored;
  (void)finish(ignored);
}

// Blocks while the queue is full. The index is the position in both `paths` and `outcomes`, which
// must grow together, and gives finish() its order. Files have to be added before finish(), since
// a later call reports nothing.
void PulledFileInstaller::add(PulledFile file) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    s.room.wait(lock, [&] { return s.queue.size() < kQueuedInstalls; });
    const std::size_t index = s.outcomes.size();
    s.paths.push_back(file.entry.relative_path);
    s.outcomes.emplace_back();
    s.queue.push_back({index, std::move(file)});
    // A thread more for each file until all are running: a pull of a few
    // files opens a few connections.
    if (s.workers.size() < kInstallsInFlight) s.workers.emplace_back([&s] { s.work(); });
  }
  s.work_ready.notify_one();
}

std::vector<std::expected<void, std::string>> PulledFileInstaller::finish(SyncStats& stats) {
  State& s = *state_;
  if (s.finished) return {};
  {
    std::lock_guard lock(s.mutex);
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the change and keep the join waiting.
    s.closing = true;
  }
  s.work_ready.notify_all();
  s.workers.clear();  // joins
  s.finished = true;
  // Commits the last group, which never reached full size; with groups of 8, 20 placed files would
  // leave 4 for this call. No worker runs any more, so `placed` is read without the lock.
  if (!s.placed.empty()) s.commit(std::exchange(s.placed, {}));
  std::vector<Outcome> outcomes;
  outcomes.reserve(s.outcomes.size());
  for (std::size_t i = 0; i < s.outcomes.size(); ++i) {
    // Each slot is set by now: failures by the worker, placed files by a commit. Dereferencing
    // before the commit above would hit empty slots.
    outcomes.push_back(std::move(*s.outcomes[i]));
    if (outcomes.back()) stats.downloaded.push_back(std::move(s.paths[i]));
  }
  return outcomes;
}

// Returns one outcome for each file, in the order of `files`; successful paths are added to
// stats.downloaded in that order too.
std::vector<std::expected<void, std::string>> install_pulled_files(const BlobsClient& client, const NodeAddr& peer,
                                                                   const std::string& db_path,
                                                                   std::span<const PulledFile> files,
                                                                   SyncStats& stats) {
  PulledFileInstaller installer(client, peer, db_path);
  for (const auto& file : files) installer.add(file);
  return installer.finish(stats);
}

// Takes the turn of `target` although that file is not the one written, because the temporary name
// belongs to it. `write` runs with the turn held, so it must not install to the same target, or it
// would wait forever. If writing or placing fails, the temporary file is removed and the error
// returned.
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

}  // namespace device_sync::sync
