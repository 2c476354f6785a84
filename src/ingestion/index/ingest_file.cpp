#include "ingestion/index/ingest_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "db/files/chunks.hpp"
#include "db/files/file_cache.hpp"
#include "db/files/removal.hpp"
#include "db/files/watch_roots.hpp"
#include "db/graph/graph_links.hpp"
#include "db/graph/timeline.hpp"
#include "embedding/embedder.hpp"
#include "ingestion/index/concept_document.hpp"
#include "ingestion/index/document_writer.hpp"
#include "ingestion/index/ingestion_status.hpp"
#include "ingestion/index/path_queue.hpp"
#include "ingestion/index/processing.hpp"
#include "mirrors/profile_read_back.hpp"
#include "platform/current_paths.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "vault/file_kinds.hpp"
#include "vault/fingerprint.hpp"
#include "vault/ignore_rules.hpp"
#include "vault/long_paths.hpp"
#include "vault/regular_file.hpp"

namespace ingestion {

namespace {

// Pending documents of a batch are embedded together once they hold
// kBatchChunks chunks, or this many bytes (text, chunks and tables),
// whichever comes first: a bound on what the read-ahead holds.
constexpr std::size_t kBatchBytes = 8u << 20;

constexpr std::chrono::milliseconds kDescriptorRetryDelay{2000};
constexpr std::chrono::milliseconds kBusyRetryDelay{5000};
// Each try embeds the file again before it meets the full disk; a slower
// beat keeps that cost small while the disk stays full.
constexpr std::chrono::milliseconds kFullDiskRetryDelay{30000};


// Paths whose ingestion is running now, as their callers spelled them, each
// with whether another run for it came in meanwhile.
class InFlightSet {
 public:
  // False when the path is already in flight; the run that holds it then
  // knows the file may have changed after it read it.
  bool try_insert(const std::string& path) {
    util::MutexLock lock(mutex_);
    auto [it, inserted] = paths_.try_emplace(path, false);
    if (!inserted) it->second = true;
    return inserted;
  }
  // The run of `path` that goes on now, and when asked those of the paths
  // below it, are taken again once they end: what they read may be stored
  // after the caller removed the records, and their next run finds the
  // files gone.
  void mark_changed(const std::string& path, bool and_below) {
    util::MutexLock lock(mutex_);
    for (auto it = paths_.lower_bound(path); it != paths_.end() && it->first.starts_with(path); ++it)
      if (it->first == path || (and_below && util::path_is_within(path, it->first))) it->second = true;
  }
  // True when another run was turned away while this one held the path.
  bool erase(const std::string& path) {
    util::MutexLock lock(mutex_);
    auto it = paths_.find(path);
    if (it == paths_.end()) return false;
    const bool asked_again = it->second;
    paths_.erase(it);
    return asked_again;
  }

 private:
  util::Mutex mutex_;
  std::map<std::string, bool> paths_ GUARDED_BY(mutex_);
};

InFlightSet& in_flight() {
  static InFlightSet set;
  return set;
}

// The program's own writes of files (a tool that wrote a file and stored its
// records, a tool that deleted one), each with its turn. A run of the watcher
// or a rescan that began reading a file before such a write stores nothing
// of what it read: the write came after and put the file's records in place
// itself, so storing the older reading would show the version before the
// write (or a deleted note) to every search after the tool's answer.
class OwnWrites {
 public:
  // The turn a run begins at; end_run gives it back.
  std::uint64_t begin_run() {
    util::MutexLock lock(mutex_);
    runs_.insert(last_);
    return last_;
  }
  void end_run(std::uint64_t seen) {
    util::MutexLock lock(mutex_);
    if (auto it = runs_.find(seen); it != runs_.end()) runs_.erase(it);
  }
  void note(const std::string& path) {
    util::MutexLock lock(mutex_);
    by_path_[util::normalize_path(path)] = ++last_;
    // A turn no run began before can supersede none: those go.
    if (by_path_.size() > 1024) {
      const std::uint64_t oldest = runs_.empty() ? last_ : *runs_.begin();
      std::erase_if(by_path_, [&](const auto& entry) { return entry.second <= oldest; });
    }
  }
  // Whether the program wrote `path` after the turn `seen`.
  bool since(const std::string& path, std::uint64_t seen) {
    util::MutexLock lock(mutex_);
    const auto it = by_path_.find(util::normalize_path(path));
    return it != by_path_.end() && it->second > seen;
  }

 private:
  util::Mutex mutex_;
  std::uint64_t last_ GUARDED_BY(mutex_) = 0;
  std::multiset<std::uint64_t> runs_ GUARDED_BY(mutex_);
  std::map<std::string, std::uint64_t> by_path_ GUARDED_BY(mutex_);
};

OwnWrites& own_writes() {
  static OwnWrites writes;
  return writes;
}

// A run's turn among the program's own writes, held while it lives.
class RunTurn {
 public:
  RunTurn() : seen_(own_writes().begin_run()) {}
  ~RunTurn() { own_writes().end_run(seen_); }
  RunTurn(const RunTurn&) = delete;
  RunTurn& operator=(const RunTurn&) = delete;
  bool superseded(const std::string& path) const { return own_writes().since(path, seen_); }

 private:
  std::uint64_t seen_;
};

// Frees the path however the run ends, exceptions included, so a path can
// never stay marked as in flight. A run turned away meanwhile (the file was
// written again while this one read it, or while it waited in a batch) is
// queued once more: dropping it would keep the older content, or none, until
// the next rescan.
class InFlightGuard {
 public:
  InFlightGuard(std::string path, std::string db_path, platform::AppHandlePtr app)
      : path_(std::move(path)), db_path_(std::move(db_path)), app_(std::move(app)) {}
  ~InFlightGuard() {
    if (in_flight().erase(path_)) retry_path_later(path_, db_path_, app_, kDebounceQuiet);
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string db_path_;
  platform::AppHandlePtr app_;
};

std::string effective_db_path(const std::string& db_path) {
  if (auto current = platform::current_paths()) return current->db_path;
  return db_path;
}

std::string file_name_or_path(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() || !util::is_valid_utf8(name) ? path : name;
}

// profile.md at the top of the current vault (both folders compared in
// canonical form; a folder that cannot be made canonical is no match).
bool is_profile_file(const std::string& path) {
  const auto current = platform::current_paths();
  if (!current || current->watch_path.empty()) return false;
  const std::filesystem::path file(path);
  // Linux names are case-sensitive: only the exact name is the profile file.
  if (file.filename() != "profile.md") return false;
  std::error_code ec1, ec2;
  const auto folder = std::filesystem::canonical(file.parent_path().empty() ? "." : file.parent_path(), ec1);
  const auto vault = std::filesystem::canonical(current->watch_path, ec2);
  return !ec1 && !ec2 && folder == vault;
}

// A library that throws must not end the worker thread or hide the outcome:
// the file is reported failed like any other error.
template <typename Body>
std::invoke_result_t<Body> caught(const std::string& path, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(vault::IngestionError::extraction(path, e.what()));
  }
}

// The status wrapper's second half: the file-cache row, the timeline entry,
// the final event and the retries of failures of the moment.
// With `batch`, the file's writes land in its commit before the final event.
void record_outcome(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                    const vault::FileFingerprint& print, const vault::IngestionResult<std::size_t>& result,
                    db::BatchCommittedOnExit* batch = nullptr);

// A file that is not indexed for a lasting reason: its remembered row (so it
// is passed over while its fingerprint holds), the console line and the
// event.
void record_skipped(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                    const vault::FileFingerprint& print, const std::string& reason,
                    db::BatchCommittedOnExit* batch = nullptr);

// A write of the file's records that failed for now: told on the console
// (`line`, then when it is tried again) and to the page (`error`), and the
// file tried again later.
void try_again_later(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                     const std::string& line, const std::string& error);

// The failure of a write that met `cause`: busy or locked past the wait, or
// a full disk, is a state of the moment, tried again later.
vault::IngestionError busy_aware_failure(std::string message, const db::SqliteError& cause) {
  auto error = vault::IngestionError::embedding(std::move(message));
  const int primary = cause.code & 0xff;
  error.out_of_space = primary == SQLITE_FULL;
  error.retry_later = primary == SQLITE_BUSY || primary == SQLITE_LOCKED || error.out_of_space;
  return error;
}

// Re-links an unchanged, indexed file to the graph; failures are printed.
void relink_cached_file(const std::string& db_path, const std::string& path) {
  if (auto linked = db::ensure_attended_link(db_path, path); !linked)
    util::console::err("Failed to relink cached file to graph: " + db::fmt_db_error_redacted(linked.error()));
}

}  // namespace

util::HookSlot<ManifestUpdate> manifest_update_hook;

namespace {

// Tells device sync through manifest_update_hook; nothing without it.
void notify_manifest(const std::string& db_path, const std::string& path, bool removed) {
  manifest_update_hook.call(db_path, path, removed);
}

enum class Below { no, too };

// Folders whose records are being removed now, so that the files of one
// folder that went, each reported on its own, leave in its one removal.
class Removals {
 public:
  // False when a removal of `folder` or of a folder above it runs already;
  // that one is then asked to look once more when it is done.
  bool try_insert(const std::string& folder) {
    util::MutexLock lock(mutex_);
    for (auto& [running, asked_again] : folders_)
      if (running == folder || util::path_is_within(running, folder)) {
        asked_again = true;
        return false;
      }
    folders_.emplace(folder, false);
    return true;
  }
  // Ends the removal of `folder`; false, and it goes on, when it was asked
  // to look once more since it began or last looked.
  bool finish(const std::string& folder) {
    util::MutexLock lock(mutex_);
    auto it = folders_.find(folder);
    if (it != folders_.end() && std::exchange(it->second, false)) return false;
    if (it != folders_.end()) folders_.erase(it);
    return true;
  }
  void erase(const std::string& folder) {
    util::MutexLock lock(mutex_);
    folders_.erase(folder);
  }

 private:
  util::Mutex mutex_;
  std::map<std::string, bool> folders_ GUARDED_BY(mutex_);
};

Removals& removals() {
  static Removals r;
  return r;
}

// Removes the records of the file at `path` and, when asked, of every
// indexed file below it that is not on the disk either, in a few large
// commits (a folder of thousands of files in about a second). True when the
// records are gone; false, with the failure told, when the removal has to be
// tried again.
bool forget_gone_files(const std::string& path, const std::string& db, const platform::AppHandlePtr& app, Below below) {
  const RunTurn turn;
  in_flight().mark_changed(path, below == Below::too);
  std::vector<std::string> files{path};
  if (below == Below::too) {
    if (auto found = db::indexed_files_below(db, path)) {
      files.insert(files.end(), found->begin(), found->end());
    } else {
      util::console::err(fmt::format("Could not list the indexed files below {}: {}", path,
                                     db::fmt_db_error_redacted(found.error())));
      return false;
    }
  }
  // Only a file that was indexed is news to the user; editors' temporary
  // files come and go unseen.
  std::vector<std::string> indexed;
  auto removed = db::remove_files_from_index(db, files, &indexed, [&](const std::string& file) {
    // Written again meanwhile (the folder came back): its own event follows.
    // Written by a tool of the program since this removal began: the tool
    // stored its records.
    struct stat st {};
    return (vault::stat_any_length(file, st, false) == 0 && S_ISREG(st.st_mode)) || turn.superseded(file);
  });
  for (const std::string& file : indexed)
    emit_ingestion_status(app, {file, "deleted", std::nullopt, std::nullopt, std::nullopt});
  if (!removed) {
    util::console::err(fmt::format("Could not remove the records of {}: {} — will try again in {} s", path,
                                   db::fmt_db_error_redacted(removed.error()), kBusyRetryDelay.count() / 1000));
    return false;
  }
  return true;
}

// The highest folder that went with `path` (a file of a folder that was
// deleted is reported before the folder; one of a folder moved away after
// it): that folder's removal takes all its files in one step. `path` itself
// when its folder is still there. Never a watch root or above one.
std::string gone_with_its_folder(const std::string& path, const std::string& db) {
  std::vector<std::string> roots;
  if (auto listed = db::list_watch_roots(db)) {
    for (const auto& root : *listed) roots.push_back(util::normalize_path(root.root_id));
  }
  std::string top = util::normalize_path(path);
  for (;;) {
    const std::string parent = std::filesystem::path(top).parent_path().string();
    if (parent.empty() || parent == top || std::ranges::find(roots, parent) != roots.end()) return top;
    if (std::ranges::none_of(roots, [&](const std::string& root) { return util::path_is_within(root, parent); }))
      return top;
    struct stat st {};
    const int error = vault::stat_any_length(parent, st, false);
    if (error != ENOENT && error != ENOTDIR) return top;
    top = parent;
  }
}

// A path that is gone: its records, and those of every file below it, leave
// the index and the manifest in one removal (taken again later when the
// database refused it for now).
void forget_gone_path(const std::string& path, const std::string& db, const platform::AppHandlePtr& app) {
  const std::string top = gone_with_its_folder(path, db);
  // A removal of the folder runs already, or of one above it: it takes this
  // path along. Records stored after it listed the files (a run that was in
  // flight then) go in one more pass once it is done.
  if (!removals().try_insert(top)) return;
  bool forgotten = forget_gone_files(top, db, app, Below::too);
  while (forgotten && !removals().finish(top)) forgotten = forget_gone_files(top, db, app, Below::too);
  if (!forgotten) {
    removals().erase(top);
    retry_path_later(top, db, app, kBusyRetryDelay);
    return;
  }
  notify_manifest(db, top, true);
}

}  // namespace

void handle_path_change(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app) {
  const std::string db = effective_db_path(db_path);
  // The database's own writes come back as events when it sits in the
  // watched folder; they are neither documents nor news for the manifest.
  if (vault::is_database_file(db, path)) return;
  struct stat st{};
  if (const int error = vault::stat_any_length(path, st, false); error != 0) {
    if (error == ENOENT || error == ENOTDIR) {
      // A folder that went (deleted, moved away, renamed) is reported once,
      // by its own name: the files below it go with it.
      forget_gone_path(path, db, app);
    } else {
      // Unreadable is not gone: removing it would also delete the file's
      // copies on paired devices.
      util::console::err(fmt::format("Cannot read metadata of {}: {} — index left unchanged", path,
                                     std::error_code(error, std::generic_category()).message()));
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    util::console::out("Skipping symlink from live watcher (not followed): " + path);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder has the name now; a file that had it is gone.
    if (!forget_gone_files(path, db, app, Below::no)) retry_path_later(path, db, app, kBusyRetryDelay);
    notify_manifest(db, path, false);
    return;
  }
  ingest_or_update_file(path, db, app);
  notify_manifest(db, path, false);
}

void ingest_or_update_file(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app) {
  IngestBatch(db_path, app).add(path);
}

void ingest_file_with_status(const std::string& path, const std::string& db_path,
                             const platform::AppHandlePtr& app) {
  IngestBatch(db_path, app).add_with_status(path);
}

struct IngestBatch::Pending {
  Pending(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app)
      : guard(path, db_path, app) {}
  InFlightGuard guard;
  // Taken before the file is read: a write of the program's own after it
  // supersedes this run.
  RunTurn turn;
  vault::FileFingerprint print;
  StatusReporterPtr reporter;
  PreparedDocument document;
  // The file's earlier records go in the commit that stores the new ones.
  bool replace = false;
};

namespace {

// A batch's texts after the embedder: the stored chunks of every document in
// order (moved out of the documents while they are embedded and back before
// they are stored), and one vector per text, or none when embedding them
// together failed.
struct Embedded {
  std::vector<std::string> texts;
  std::optional<std::vector<std::vector<float>>> vectors;
  std::string failure;
};

// An embedder that hands over `own` (vectors made already) in order, a group
// at a time; nothing once they run out.
ChunkEmbedder serving(std::span<std::vector<float>> own) {
  auto served = std::make_shared<std::size_t>(0);
  return [own, served](std::span<const std::string> group) {
    if (*served + group.size() > own.size()) return std::vector<std::vector<float>>{};
    std::vector<std::vector<float>> out(std::make_move_iterator(own.begin() + static_cast<std::ptrdiff_t>(*served)),
                                        std::make_move_iterator(own.begin() +
                                                                static_cast<std::ptrdiff_t>(*served + group.size())));
    *served += group.size();
    return out;
  };
}

Embedded embed_in_turn(const ChunkEmbedder& embed, std::vector<std::string> texts) {
  Embedded out;
  out.texts = std::move(texts);
  try {
    auto all = embed(out.texts);
    if (all.size() == out.texts.size()) out.vectors = std::move(all);
  } catch (const std::exception& e) {
    out.failure = e.what();
  } catch (...) {
    out.failure = "unknown error";
  }
  return out;
}

}  // namespace

struct IngestBatch::Batch {
  std::vector<std::unique_ptr<Pending>> documents;
  Embedded embedded;
};

IngestBatch::IngestBatch(std::string db_path, platform::AppHandlePtr app, ChunkEmbedder embed)
    : db_path_(std::move(db_path)), app_(std::move(app)), embed_(std::move(embed)) {
  if (!embed_) embed_ = [](std::span<const std::string> texts) { return embedding::embed_texts(texts); };
  settled_embed_ = [this](std::span<const std::string> texts) {
    settle();
    return embed_(texts);
  };
}

IngestBatch::~IngestBatch() { flush(); }

void IngestBatch::add(const std::string& path) {
  // Also names that are not valid UTF-8: the walk leaves them out too, so the
  // rescan and the watcher agree on them.
  if (vault::should_ignore_path(path)) return;
  if (is_profile_file(path)) {
    mirrors::sync_profile_file(path, db_path_, app_);
    return;
  }
  if (!vault::is_supported_file(path)) return;

  if (vault::beyond_path_limit(path)) {
    const vault::FileFingerprint print = vault::file_fingerprint(path);
    // No reader can open it by its path. Told once, then passed over like
    // any other remembered skip while the file stays as it is.
    if (db::cached_skip_reason(db_path_, path, print.last_modified, print.size).value_or(std::nullopt)) return;
    record_skipped(path, db_path_, app_, print,
                   fmt::format("Path too long for the system ({} bytes, max {} bytes)", path.size(),
                               vault::kPathLimitBytes));
    return;
  }
  // A tool of the program that writes this file stores its records and its
  // state itself: once it is done, the event of its write costs this look-up
  // instead of a second re-index of the same content.
  if (!db::BatchCommittedOnExit::holds_write_lock()) {
    const auto lock = path_write_lock(path);
    const std::lock_guard wait_for_writer(*lock);
  }
  const vault::FileFingerprint print = vault::file_fingerprint(path);
  const auto unchanged = db::cached_file_state(db_path_, path, print.last_modified, print.size);
  if (!unchanged || !*unchanged) {
    util::console::out("Ingesting or updating changed file: " + path);
    start(path, EarlierChunks::clear);
    return;
  }

  auto skipped = db::cached_skip_reason(db_path_, path, print.last_modified, print.size);
  if (skipped && *skipped && !skip_reason_outdated(**skipped)) return;
  if (!skipped)
    util::console::err(fmt::format("Could not check cached skip outcome for {}: {}", path,
                                   db::fmt_db_error_redacted(skipped.error())));

  auto has_chunks = db::count_chunks_for_file(db_path_, path);
  if (!has_chunks) {
    util::console::err(
        fmt::format("Could not verify embeddings for {}: {}", path, db::fmt_db_error_redacted(has_chunks.error())));
    start(path, EarlierChunks::keep);
  } else if (*has_chunks) {
    util::console::out("Skipping unmodified cached file: " + path);
    relink_cached_file(db_path_, path);
    emit_ingestion_status(app_, {path, "skipped", std::nullopt, std::nullopt, std::nullopt});
  } else {
    util::console::out("Stale cache entry (no embeddings) — re-ingesting: " + path);
    start(path, EarlierChunks::clear);
  }
}

void IngestBatch::add_with_status(const std::string& path) { start(path, EarlierChunks::keep); }

void IngestBatch::start(const std::string& path, EarlierChunks earlier) {
  if (!in_flight().try_insert(path)) {
    util::console::out("Skipping duplicate in-flight ingestion for: " + path);
    return;
  }
  auto pending = std::make_unique<Pending>(path, db_path_, app_);
  // The earlier records stay until the new ones land, in the same commit.
  pending->replace = earlier == EarlierChunks::clear;

  // Only a regular file reaches the format readers: a FIFO would block its
  // reader for good. A file that found no free descriptor is tried again
  // later rather than left unindexed until the next start.
  if (auto file = vault::open_regular_file(path); !file) {
    if (file.error().out_of_descriptors()) {
      util::console::err(fmt::format("Cannot open {} now: {} — trying again in {} s", path, file.error().text,
                                     kDescriptorRetryDelay.count() / 1000));
      retry_path_later(path, db_path_, app_, kDescriptorRetryDelay);
      return;
    }
    if (file.error().number == 0) {
      util::console::out("Skipping " + path + ": not a regular file");
      return;
    }
  }

  pending->print = vault::file_fingerprint(path);
  emit_ingestion_status(app_, {path, "processing", std::nullopt, std::nullopt, std::string("Starting ingestion...")});
  pending->reporter = std::make_shared<const StatusReporter>(app_, path);

  if (stored_while_prepared(path)) {
    store_as_read(*pending);
    return;
  }
  // Nothing is written while a document is read and chunked.
  auto prepared =
      caught(path, [&] { return ingestion::prepare_document(path, db_path_, pending->reporter, settled_embed_); });
  if (prepared && std::holds_alternative<std::size_t>(*prepared) && std::get<std::size_t>(*prepared) > 0) {
    // Front matter written meanwhile: it was stored as it was read, so again,
    // with its earlier records going in the same commit.
    store_as_read(*pending);
    return;
  }
  if (!prepared || std::holds_alternative<std::size_t>(*prepared)) {
    vault::IngestionResult<std::size_t> result =
        prepared ? vault::IngestionResult<std::size_t>(std::get<std::size_t>(*prepared))
                 : vault::IngestionResult<std::size_t>(std::unexpected(prepared.error()));
    db::BatchCommittedOnExit batch(db_path_);
    if (!began_store(*pending, batch)) return;
    if (replace_records(*pending, result, [] {})) record_outcome(path, db_path_, app_, pending->print, result, &batch);
    return;
  }
  pending->document = std::move(std::get<PreparedDocument>(*prepared));
  pending_chunks_ += pending->document.stored_chunks();
  pending_bytes_ += pending->document.bytes();
  pending_.push_back(std::move(pending));
  if (pending_chunks_ >= kBatchChunks || pending_bytes_ >= kBatchBytes) hand_over();
}

IngestBatch::Batch IngestBatch::take_pending() {
  Batch batch;
  batch.documents = std::move(pending_);
  pending_.clear();
  pending_chunks_ = 0;
  pending_bytes_ = 0;
  // The texts move into one list and back, never copied.
  for (const auto& p : batch.documents) {
    auto& chunks = p->document.chunks;
    const auto end = chunks.begin() + static_cast<std::ptrdiff_t>(p->document.stored_chunks());
    auto& texts = batch.embedded.texts;
    texts.insert(texts.end(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(end));
  }
  return batch;
}

void IngestBatch::hand_over() {
  settle();
  std::unique_ptr<Batch> previous = std::move(handed_);
  auto batch = std::make_unique<Batch>(take_pending());
  try {
    // The texts stay in the batch, which only the embedding thread touches
    // until settle() has its outcome.
    embedding_ = std::async(std::launch::async, [this, ahead = batch.get()] {
      ahead->embedded = embed_in_turn(embed_, std::move(ahead->embedded.texts));
    });
    handed_ = std::move(batch);
  } catch (const std::system_error& e) {
    // Without a thread the batch is embedded here, before the next file.
    util::console::err(fmt::format("No thread for embedding ahead ({}); embedding in turn", e.what()));
    batch->embedded = embed_in_turn(embed_, std::move(batch->embedded.texts));
  }
  if (previous) store(*previous);
  if (batch) store(*batch);
}

void IngestBatch::settle() {
  if (embedding_.valid()) embedding_.get();
}

void IngestBatch::flush() {
  // With a batch ahead the last one follows it, so storing the one overlaps
  // embedding the other; else all is done here.
  if (!pending_.empty() && handed_) hand_over();
  if (handed_) {
    settle();
    std::unique_ptr<Batch> last = std::move(handed_);
    store(*last);
  }
  if (pending_.empty()) return;
  Batch batch = take_pending();
  batch.embedded = embed_in_turn(embed_, std::move(batch.embedded.texts));
  store(batch);
}

void IngestBatch::store(Batch& batch) {
  if (!batch.embedded.failure.empty())
    util::console::err(
        fmt::format("Embedding {} documents together failed: {}", batch.documents.size(), batch.embedded.failure));
  // Without vectors for all, each document is embedded on its own, so a
  // failure stays with the document that caused it.
  std::size_t next = 0;
  for (const auto& p : batch.documents) {
    const std::size_t count = p->document.stored_chunks();
    std::move(batch.embedded.texts.begin() + static_cast<std::ptrdiff_t>(next),
              batch.embedded.texts.begin() + static_cast<std::ptrdiff_t>(next + count), p->document.chunks.begin());
    next += count;
  }
  batch.embedded.texts.clear();

  next = 0;
  for (auto& p : batch.documents) {
    const std::size_t count = p->document.stored_chunks();
    if (batch.embedded.vectors) {
      finish(*p, serving(std::span<std::vector<float>>(batch.embedded.vectors->data() + next, count)), Vectors::ready);
    } else {
      finish(*p, settled_embed_);
    }
    next += count;
    // Its memory and its in-flight mark go as soon as it is done.
    p.reset();
  }
}

void IngestBatch::finish(Pending& pending, const ChunkEmbedder& embed, Vectors vectors) {
  const std::string& path = pending.document.file_path;
  // Vectors that still have to be made are made before the write lock is
  // taken, so the file's records (the earlier ones going, its chunks,
  // entities, links, cache row and timeline entry) land in one commit without
  // another writer waiting on the embedder meanwhile.
  std::vector<std::vector<float>> own;
  ChunkEmbedder ready = embed;
  vault::IngestionResult<std::size_t> embedded = 0;
  if (vectors == Vectors::made_here) {
    const std::span<const std::string> texts(pending.document.chunks.data(), pending.document.stored_chunks());
    embedded = caught(path, [&]() -> vault::IngestionResult<std::size_t> {
      for (std::size_t begin = 0; begin < texts.size(); begin += kChunksPerEmbedding) {
        auto group = embed(texts.subspan(begin, std::min(kChunksPerEmbedding, texts.size() - begin)));
        std::move(group.begin(), group.end(), std::back_inserter(own));
      }
      return own.size();
    });
    ready = serving(own);
  }
  db::BatchCommittedOnExit batch(db_path_);
  if (!began_store(pending, batch)) return;
  // Looked at under the write lock, after its vectors were made: a file gone
  // meanwhile (or a folder that took its name) is not stored, and its records
  // leave the index as for any removed file.
  struct stat st{};
  const int error = vault::stat_any_length(path, st, false);
  if (error == ENOENT || error == ENOTDIR || (error == 0 && S_ISDIR(st.st_mode))) {
    util::console::out("Not indexing " + path + ": removed before it was stored");
    (void)db::remove_file_from_index(db_path_, path);
    if (batch.commit()) emit_ingestion_status(app_, {path, "deleted", std::nullopt, std::nullopt, std::nullopt});
    return;
  }
  vault::IngestionResult<std::size_t> result = 0;
  const bool stored = replace_records(pending, result, [&] {
    if (!embedded) {
      result = std::unexpected(embedded.error());
      return;
    }
    result = caught(path, [&] {
      return ingestion::finish_document(pending.document, db_path_, pending.reporter, ready, Vectors::ready);
    });
  });
  if (stored) record_outcome(path, db_path_, app_, pending.print, result, &batch);
}

void IngestBatch::store_as_read(Pending& pending) {
  const std::string& path = pending.guard.path();
  // Its chunks are embedded before the write lock is taken; whatever the file
  // holds by the time it is read again (it may have changed) is embedded
  // there.
  std::vector<std::string> texts = chunks_stored_while_prepared(path);
  Embedded made = embed_in_turn(settled_embed_, std::move(texts));
  auto vectors = std::make_shared<std::map<std::string, std::vector<float>>>();
  if (made.vectors)
    for (std::size_t i = 0; i < made.texts.size(); ++i) vectors->emplace(made.texts[i], std::move((*made.vectors)[i]));
  const ChunkEmbedder embed = [vectors, fallback = settled_embed_](std::span<const std::string> group) {
    std::vector<std::vector<float>> out;
    for (const std::string& text : group) {
      auto it = vectors->find(text);
      if (it == vectors->end()) return fallback(group);
      out.push_back(it->second);
    }
    return out;
  };
  db::BatchCommittedOnExit batch(db_path_);
  if (!began_store(pending, batch)) return;
  vault::IngestionResult<std::size_t> result = 0;
  const bool stored = replace_records(pending, result, [&] {
    result = caught(path, [&]() -> vault::IngestionResult<std::size_t> {
      auto prepared = ingestion::prepare_document(path, db_path_, pending.reporter, embed, Vectors::ready);
      if (!prepared) return std::unexpected(prepared.error());
      if (const auto* done = std::get_if<std::size_t>(&*prepared)) return *done;
      // Not stored as it was read after all (the front matter went meanwhile).
      return ingestion::finish_document(std::get<PreparedDocument>(*prepared), db_path_, pending.reporter, embed,
                                        Vectors::ready);
    });
  });
  if (stored) record_outcome(path, db_path_, app_, pending.print, result, &batch);
}

bool IngestBatch::began_store(Pending& pending, db::BatchCommittedOnExit& batch) {
  const std::string& path = pending.guard.path();
  // Taken now, so no write of the program's own comes between the check
  // below and the commit.
  if (auto began = batch.begin(); !began) {
    record_outcome(
        path, db_path_, app_, pending.print,
        std::unexpected(busy_aware_failure("Cannot store records: " + began.error().message, began.error())));
    return false;
  }
  if (pending.turn.superseded(path)) {
    // The program wrote the file, or removed it, after this run read it, and
    // stored what it wrote: the older reading stays out of the index.
    util::console::out("Not storing " + path + ": written again by the program after it was read");
    emit_ingestion_status(app_, {path, "skipped", std::nullopt, std::nullopt, std::nullopt});
    return false;
  }
  return true;
}

bool IngestBatch::replace_records(Pending& pending, vault::IngestionResult<std::size_t>& result,
                                  const std::function<void()>& store) {
  const std::string& path = pending.guard.path();
  auto conn = db::open_store(db_path_);
  auto transaction = conn ? db::Transaction::begin(*conn, db::Transaction::Kind::Immediate)
                          : db::SqlResult<db::Transaction>(std::unexpected(db::SqliteError{SQLITE_CANTOPEN, ""}));
  if (!transaction) {
    const db::SqliteError cause =
        conn ? transaction.error() : db::SqliteError{SQLITE_CANTOPEN, db::fmt_db_error_redacted(conn.error())};
    record_outcome(path, db_path_, app_, pending.print,
                   std::unexpected(busy_aware_failure("Cannot store records: " + cause.message, cause)));
    return false;
  }
  if (pending.replace) {
    if (auto cleared = db::delete_chunks_for_file(db_path_, path); !cleared) {
      const std::string error = db::fmt_db_error_redacted(cleared.error());
      try_again_later(path, db_path_, app_, fmt::format("Could not clear the records of {}: {}", path, error),
                      "Cannot clear embeddings: " + error);
      return false;
    }
  }
  store();
  // A failure of the moment leaves the earlier records whole (the savepoint
  // goes back to before the deletion); one that lasts (the file's content is
  // refused) replaces them as an empty file would.
  if (!result && !result.error().remembered) return true;
  if (auto kept = transaction->commit(); !kept) {
    result = std::unexpected(busy_aware_failure("Cannot store records: " + kept.error().message, kept.error()));
  }
  return true;
}

namespace {

void try_again_later(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                     const std::string& line, const std::string& error) {
  util::console::err(fmt::format("{} — will try again in {} s", line, kBusyRetryDelay.count() / 1000));
  emit_ingestion_status(
      app, {path, "failed", to_string(vault::IngestionError::embedding(error)), std::nullopt, std::nullopt});
  retry_path_later(path, db_path, app, kBusyRetryDelay);
}

// A file that met a full disk: told on the console as well (no one may be
// watching the page) and tried again once space may have returned.
void try_again_with_space(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                          const vault::IngestionError& error) {
  util::console::err(fmt::format("Could not index {}: the disk is full ({}) — will try again in {} s", path,
                                 to_string(error), kFullDiskRetryDelay.count() / 1000));
  retry_path_later(path, db_path, app, kFullDiskRetryDelay);
}

// Commits `batch` (when given) before the page hears of the file; false, with
// the failure told and the file tried again later, when its writes could not
// land.
bool landed(db::BatchCommittedOnExit* batch, const std::string& path, const std::string& db_path,
            const platform::AppHandlePtr& app) {
  if (batch == nullptr) return true;
  auto committed = batch->commit();
  if (committed) return true;
  const std::string error = committed.error().message;
  if ((committed.error().code & 0xff) == SQLITE_FULL) {
    auto full = vault::IngestionError::embedding("Cannot store records: " + error);
    full.out_of_space = true;
    emit_ingestion_status(app, {path, "failed", to_string(full), std::nullopt, std::nullopt});
    try_again_with_space(path, db_path, app, full);
    return false;
  }
  try_again_later(path, db_path, app, fmt::format("Could not store the records of {}: {}", path, error),
                  "Cannot store records: " + error);
  return false;
}

void record_outcome(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                    const vault::FileFingerprint& print, const vault::IngestionResult<std::size_t>& result,
                    db::BatchCommittedOnExit* batch) {
  if (!result) {
    if (result.error().remembered) {
      if (auto marked = db::mark_file_skipped(db_path, path, print.last_modified, print.size, result.error().message);
          !marked)
        util::console::err(
            fmt::format("Could not cache failed file {}: {}", path, db::fmt_db_error_redacted(marked.error())));
    }
    if (!landed(batch, path, db_path, app)) return;
    emit_ingestion_status(app, {path, "failed", to_string(result.error()), std::nullopt, std::nullopt});
    if (result.error().out_of_space) {
      try_again_with_space(path, db_path, app, result.error());
    } else if (result.error().retry_later) {
      util::console::err(fmt::format("Will try {} again in {} s", path, kBusyRetryDelay.count() / 1000));
      retry_path_later(path, db_path, app, kBusyRetryDelay);
    } else {
      util::console::err(fmt::format("Could not index {}: {}", path, to_string(result.error())));
    }
    return;
  }
  const std::size_t count = *result;
  if (count == 0) {
    record_skipped(path, db_path, app, print, kNoExtractableContent, batch);
    return;
  }
  // Without its row the file counts as never indexed, so a write that lost
  // out to other writers is not a success. The chunks just went in, so the
  // database works: the whole file is tried again, and a lasting fault stops
  // that retry at chunk storage.
  if (auto marked = db::mark_file_indexed(db_path, path, print.last_modified, print.size); !marked) {
    const std::string error = db::fmt_db_error_redacted(marked.error());
    if (!landed(batch, path, db_path, app)) return;
    try_again_later(path, db_path, app, fmt::format("Could not record indexed file {}: {}", path, error),
                    "Cannot record indexed file: " + error);
    return;
  }
  const std::string content =
      fmt::format("Indexed {} ({} chunk{})", file_name_or_path(path), count, count == 1 ? "" : "s");
  (void)db::add_timeline_event(db_path, "File_Added", content, std::nullopt);
  if (!landed(batch, path, db_path, app)) return;
  emit_ingestion_status(app, {path, "completed", std::nullopt, count, std::nullopt});
}

void record_skipped(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app,
                    const vault::FileFingerprint& print, const std::string& reason, db::BatchCommittedOnExit* batch) {
  if (auto marked = db::mark_file_skipped(db_path, path, print.last_modified, print.size, reason); !marked)
    util::console::err(
        fmt::format("Could not cache skipped file {}: {}", path, db::fmt_db_error_redacted(marked.error())));
  if (!landed(batch, path, db_path, app)) return;
  util::console::out(fmt::format("Skipped {}: {}", path, reason));
  emit_ingestion_status(app, {path, "skipped", std::nullopt, 0, reason});
}

}  // namespace

void note_own_write(const std::string& path) { own_writes().note(path); }

vault::IngestionResult<std::size_t> reindex_file(const std::string& path, const std::string& db_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected(vault::IngestionError::extraction(path, "File does not exist on disk"));
  // A run of the watcher that read the file before stores nothing of it now.
  note_own_write(path);
  // The state that is read: recorded with the records, so the watcher's
  // event of the write before this call finds the file unchanged.
  const vault::FileFingerprint print = vault::file_fingerprint(path);
  // The old records go and the new ones come in one commit, so a search never
  // finds the file missing meanwhile. The file is read, chunked and embedded
  // first: the batch takes the write lock at its first write, and no writer
  // waits while vectors are made. A concept document's chunks are embedded
  // first as well, then it is stored as it is read again.
  const ChunkEmbedder embed = [](std::span<const std::string> texts) { return embedding::embed_texts(texts); };
  std::optional<vault::IngestionResult<Preparation>> prepared;
  std::vector<std::vector<float>> vectors;
  std::map<std::string, std::vector<float>> concept_vectors;
  const auto embed_in_groups = [&](std::span<const std::string> texts) {
    // In the groups the store embeds in, so the vectors are the ones it would make.
    std::vector<std::vector<float>> out;
    for (std::size_t begin = 0; begin < texts.size(); begin += kChunksPerEmbedding) {
      auto group = embedding::embed_texts(texts.subspan(begin, std::min(kChunksPerEmbedding, texts.size() - begin)));
      std::move(group.begin(), group.end(), std::back_inserter(out));
    }
    return out;
  };
  if (!stored_while_prepared(path)) {
    prepared = prepare_document(path, db_path, nullptr, embed);
    if (*prepared)
      if (auto* document = std::get_if<PreparedDocument>(&**prepared))
        vectors = embed_in_groups(std::span<const std::string>(document->chunks.data(), document->stored_chunks()));
  } else {
    const std::vector<std::string> texts = chunks_stored_while_prepared(path);
    auto made = embed_in_groups(texts);
    for (std::size_t i = 0; i < texts.size() && i < made.size(); ++i)
      concept_vectors.emplace(texts[i], std::move(made[i]));
  }
  const ChunkEmbedder as_read = [&](std::span<const std::string> group) {
    std::vector<std::vector<float>> out;
    for (const std::string& text : group) {
      auto it = concept_vectors.find(text);
      if (it == concept_vectors.end()) return embedding::embed_texts(group);
      out.push_back(it->second);
    }
    return out;
  };
  db::BatchCommittedOnExit batch(db_path);
  vault::IngestionResult<std::size_t> indexed = 0;
  {
    auto conn = db::open_store(db_path);
    if (!conn)
      return std::unexpected(
          vault::IngestionError::embedding("Cannot clear embeddings: " + db::fmt_db_error_redacted(conn.error())));
    auto transaction = db::Transaction::begin(*conn, db::Transaction::Kind::Immediate);
    if (!transaction)
      return std::unexpected(
          busy_aware_failure("Cannot clear embeddings: " + transaction.error().message, transaction.error()));
    if (auto cleared = db::delete_chunks_for_file(db_path, path); !cleared)
      return std::unexpected(
          vault::IngestionError::embedding("Cannot clear embeddings: " + db::fmt_db_error_redacted(cleared.error())));
    if (auto cleared = db::delete_file_cache_entry(db_path, path); !cleared)
      return std::unexpected(
          vault::IngestionError::embedding("Cannot clear file cache: " + db::fmt_db_error_redacted(cleared.error())));
    indexed = [&]() -> vault::IngestionResult<std::size_t> {
      // Stored while read after all (front matter written meanwhile): again,
      // after its old records went, its vectors made here.
      const bool read_again = prepared && *prepared && std::holds_alternative<std::size_t>(**prepared) &&
                              std::get<std::size_t>(**prepared) > 0;
      if (!prepared || read_again) {
        auto read = prepare_document(path, db_path, nullptr, as_read, Vectors::ready);
        if (!read) return std::unexpected(read.error());
        if (const auto* done = std::get_if<std::size_t>(&*read)) return *done;
        return finish_document(std::get<PreparedDocument>(*read), db_path, nullptr, as_read, Vectors::ready);
      }
      if (!*prepared) return std::unexpected(prepared->error());
      if (const auto* done = std::get_if<std::size_t>(&**prepared)) return *done;
      return finish_document(std::get<PreparedDocument>(**prepared), db_path, nullptr, serving(vectors),
                             Vectors::ready);
    }();
    // A failure of the moment leaves the old records whole.
    if (!indexed && !indexed.error().remembered) return indexed;
    // Unless the file changed while it was read, its state is recorded: the
    // watcher's event of the write that came before costs a look-up, not a
    // second re-index of the same content.
    if (vault::file_fingerprint(path) == print) {
      const auto recorded =
          !indexed ? db::mark_file_skipped(db_path, path, print.last_modified, print.size, indexed.error().message)
          : *indexed == 0 ? db::mark_file_skipped(db_path, path, print.last_modified, print.size, kNoExtractableContent)
                          : db::mark_file_indexed(db_path, path, print.last_modified, print.size);
      if (!recorded)
        util::console::err(
            fmt::format("Could not record indexed file {}: {}", path, db::fmt_db_error_redacted(recorded.error())));
    }
    if (auto kept = transaction->commit(); !kept)
      return std::unexpected(busy_aware_failure("Cannot store records: " + kept.error().message, kept.error()));
  }
  if (auto committed = batch.commit(); !committed)
    return std::unexpected(busy_aware_failure("Cannot store records: " + committed.error().message, committed.error()));
  return indexed;
}

}  // namespace ingestion
