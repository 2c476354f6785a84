#include "device_sync/manifest.hpp"

#include <fmt/format.h>

#include <time.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/core/error.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/local_change.hpp"
#include "device_sync/sync_root.hpp"
#include "util/blake3.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/side_by_side.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "vault/folder_walk.hpp"
#include "vault/ignore_rules.hpp"

namespace device_sync::manifest {

namespace fs = std::filesystem;

namespace {

// Days a tombstone stays for paired devices to pull before the upkeep purges it.
constexpr std::int64_t kTombstoneRetentionDays = 30;

std::string hash_failure(const fs::path& path, const std::string& error) {
  return fmt::format("failed to hash {}: {}", path.string(), error);
}

// Timestamps may be this coarse on some file systems (two seconds on FAT): a
// file whose mtime lies this close to the moment its hash was read can still
// change without getting a new mtime, so its identity is not recorded and
// the next rescan reads it again.
constexpr std::int64_t kTimestampGranularityNs = 2'000'000'000;

// Files hashed together, then written in one transaction: a rescan's rows
// land while the files are still as they were read.
constexpr std::size_t kHashGroup = 256;
constexpr std::size_t kHashThreads = 4;

std::int64_t mtime_ns(const struct stat& st) { return util::nanoseconds(st.st_mtim); }

db::ManifestFileIdentity identity_of(const struct stat& st) {
  return {mtime_ns(st), static_cast<std::int64_t>(st.st_ino)};
}

// A live row whose hash still describes the file without reading it: the
// same size, mtime second and recorded identity (mtime to the nanosecond
// and inode).
bool still_describes(const db::ManifestRowRead& row, const struct stat& st) {
  return !row.deleted && row.identity && row.size == static_cast<std::int64_t>(st.st_size) &&
         row.mtime == mtime_secs(st) && *row.identity == identity_of(st);
}

// The same content, size and mtime second as the row: only the recorded
// identity is new, which changes nothing a paired device sees.
bool same_as_row(const db::ManifestRowRead& row, const std::string& hash, const struct stat& st) {
  return !row.deleted && row.content_hash == hash && row.size == static_cast<std::int64_t>(st.st_size) &&
         row.mtime == mtime_secs(st);
}

// The hash of the file as `st` saw it: no more than its size then is read
// (a file that grew past the cap meanwhile is not read past it), and none
// when its size, time or inode changed meanwhile, so a row never pairs one
// version's hash with another's size and time. The change that came
// meanwhile has an event of its own.
using HashAsSeen = std::expected<std::optional<std::string>, std::string>;
HashAsSeen hash_as_seen(const fs::path& path, const struct stat& st) {
  (void)before_hash_hook.call(path);
  auto digest = util::blake3_file(path, static_cast<std::uint64_t>(st.st_size));
  if (!digest) return std::unexpected(digest.error());
  struct stat after{};
  if (::lstat(path.c_str(), &after) != 0 || after.st_size != st.st_size || mtime_ns(after) != mtime_ns(st) ||
      after.st_ino != st.st_ino)
    return std::nullopt;
  return util::to_hex(*digest);
}

// Whether `relative_path` is `folder` or lies below it ("" is the root).
bool is_at_or_below(std::string_view folder, std::string_view relative_path) {
  if (folder.empty()) return true;
  return relative_path == folder ||
         (relative_path.size() > folder.size() && relative_path.starts_with(folder) &&
          relative_path[folder.size()] == '/');
}

}  // namespace

util::HookSlot<std::function<void(const fs::path&)>> before_hash_hook;

std::optional<std::string> relative_path_under(const fs::path& root, const fs::path& path) {
  return util::relative_path_under(root, path);
}

bool is_task_mirror_path(std::string_view relative_path) {
  const auto slash = relative_path.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = relative_path.substr(0, slash);
  const std::string_view rest = relative_path.substr(slash + 1);
  const std::string_view second = rest.substr(0, rest.find('/'));
  return (first == "tasks" || first == "outcomes") && !second.empty();
}

bool is_conflict_copy_path(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  return (name.size() >= 9 && name.ends_with(".conflict")) || name.find(".conflict.") != std::string_view::npos;
}

std::expected<std::string, std::string> hash_file(const fs::path& path) {
  auto digest = util::blake3_file(path);
  if (!digest) return std::unexpected(digest.error());
  return util::to_hex(*digest);
}

std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return util::nanoseconds(now);
}

std::optional<db::ManifestFileIdentity> vouched_identity(const struct stat& st, std::int64_t read_start_ns) {
  if (mtime_ns(st) >= read_start_ns - kTimestampGranularityNs) return std::nullopt;
  return identity_of(st);
}

std::int64_t mtime_secs(const struct stat& metadata) {
  return metadata.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(metadata.st_mtim.tv_sec);
}

bool update_manifest_for_path(const std::string& db_path, const std::string& path, bool gone) {
  auto root = require_sync_root(db_path);
  if (!root) return false;
  const auto relative = relative_path_under(*root, path);
  if (!relative || relative->empty()) return false;
  const auto report = [&](const std::string& error) {
    util::console::err(fmt::format("failed to update sync manifest for {}: {}", path, error));
    return false;
  };

  const auto tombstoned = [&](const db::DbResult<int>& changed) {
    if (!changed) return report(db::fmt_db_error_redacted(changed.error()));
    if (*changed == 0) return false;
    note_local_change();
    return true;
  };
  // A folder that went is told once, by its own name: the files below it
  // went with it.
  if (gone) return tombstoned(db::mark_manifest_deleted_at_or_below(db_path, *relative));

  if (vault::should_ignore_path(path) || is_task_mirror_path(*relative) || is_conflict_copy_path(*relative))
    return false;
  const std::int64_t read_start = now_ns();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // A folder took the name of a file: the file is gone.
  if (S_ISDIR(st.st_mode)) return tombstoned(db::mark_manifest_deleted(db_path, *relative));
  if (!S_ISREG(st.st_mode)) return false;
  const std::int64_t mtime = mtime_secs(st);
  const auto size = static_cast<std::int64_t>(st.st_size);
  auto entry = db::get_manifest_row(db_path, *relative);
  if (!entry) return report(db::fmt_db_error_redacted(entry.error()));
  // An oversized file keeps whatever row it had.
  if (size > kMaxManifestFileSize) return false;
  if (*entry && still_describes(**entry, st)) return false;
  const auto hashed = hash_as_seen(path, st);
  if (!hashed) return report(hash_failure(path, hashed.error()));
  if (!*hashed) return false;
  const std::string& hash = **hashed;
  const bool seen_before = *entry && same_as_row(**entry, hash, st);
  auto written = db::upsert_manifest_entry(db_path, *relative, hash, size, mtime, vouched_identity(st, read_start));
  if (!written) return report(db::fmt_db_error_redacted(written.error()));
  if (seen_before) return false;
  note_local_change();
  return true;
}

std::expected<RefreshCounts, std::string> refresh_sync_manifest(const std::string& root, const std::string& db_path) {
  const auto db_error = [](const db::DbError& e) { return std::unexpected(db::fmt_db_error_redacted(e)); };
  // A missing or unmounted folder must not read as "every file was deleted".
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return std::unexpected(fmt::format("sync folder {} is not a readable folder: {}", root,
                                       ec ? ec.message() : std::string("not a directory")));

  const std::string normalised = util::normalize_path(root);
  auto stored = db::get_app_setting(db_path, "sync_manifest_root");
  if (!stored) return db_error(stored.error());
  if (*stored && **stored != normalised) {
    auto dropped = db::clear_sync_manifest(db_path);
    if (!dropped) return db_error(dropped.error());
    util::console::out(fmt::format(
        "Device sync folder changed from {} to {}: re-based the sync manifest ({} row(s) dropped, none marked deleted)",
        **stored, normalised, *dropped));
  }
  if (!*stored || **stored != normalised) {
    auto saved = db::set_app_setting(db_path, "sync_manifest_root", normalised);
    if (!saved) return db_error(saved.error());
  }

  const std::int64_t scan_start = now_ns();
  auto stored_rows = db::list_sync_manifest_rows(db_path, true);
  if (!stored_rows) return db_error(stored_rows.error());
  std::unordered_map<std::string_view, const db::ManifestRowRead*> row_of;
  row_of.reserve(stored_rows->size());
  for (const auto& row : *stored_rows) row_of.emplace(row.relative_path, &row);

  RefreshCounts counts;
  std::unordered_set<std::string> seen;
  // Relative paths the walk could not look into; rows at or below them stay.
  std::vector<std::string> unreadable;
  std::optional<std::string> failure;
  const fs::path root_path(root);

  // Files whose rows do not describe them: hashed side by side in groups,
  // each group's rows written in one transaction, in the order of the walk.
  struct ToHash {
    fs::path path;
    std::string relative;
    struct stat st;
    const db::ManifestRowRead* row;
  };
  std::vector<ToHash> group;
  const auto flush = [&]() -> bool {
    std::vector<HashAsSeen> hashes(group.size());
    util::run_side_by_side(group.size(), kHashThreads,
                           [&](std::size_t i) { hashes[i] = hash_as_seen(group[i].path, group[i].st); });
    std::vector<db::ManifestRowWrite> rows;
    rows.reserve(group.size());
    std::size_t done = 0;
    for (; done < group.size() && hashes[done]; ++done) {
      const ToHash& file = group[done];
      if (!*hashes[done]) continue;  // changed while it was read: its own event follows
      const std::string& hash = **hashes[done];
      if (file.row && same_as_row(*file.row, hash, file.st))
        ++counts.unchanged;
      else
        ++(file.row && !file.row->deleted ? counts.updated : counts.added);
      rows.push_back({file.relative, hash, static_cast<std::int64_t>(file.st.st_size), mtime_secs(file.st),
                      vouched_identity(file.st, scan_start)});
    }
    if (auto written = db::upsert_manifest_entries(db_path, rows); !written) {
      failure = db::fmt_db_error_redacted(written.error());
    } else if (done < group.size()) {
      failure = hash_failure(group[done].path, hashes[done].error());
    }
    group.clear();
    return !failure;
  };

  const auto visit = [&](const vault::WalkEntry& entry) -> vault::WalkStep {
    if (entry.type != vault::WalkEntryType::regular_file) return vault::WalkStep::next;
    const std::string path = entry.path.string();
    if (vault::should_ignore_path(path)) return vault::WalkStep::next;
    auto relative = relative_path_under(root_path, entry.path);
    if (!relative || relative->empty() || is_task_mirror_path(*relative) || is_conflict_copy_path(*relative))
      return vault::WalkStep::next;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      // Gone since the listing is gone; anything else is "could not look".
      if (errno != ENOENT && errno != ENOTDIR) unreadable.push_back(*relative);
      return vault::WalkStep::next;
    }
    seen.insert(*relative);
    if (static_cast<std::int64_t>(st.st_size) > kMaxManifestFileSize) {
      ++counts.skipped_for_size;
      return vault::WalkStep::next;
    }
    const auto found = row_of.find(*relative);
    const db::ManifestRowRead* row = found == row_of.end() ? nullptr : found->second;
    if (row && still_describes(*row, st)) {
      ++counts.unchanged;
      return vault::WalkStep::next;
    }
    group.push_back({entry.path, std::move(*relative), st, row});
    if (group.size() >= kHashGroup && !flush()) return vault::WalkStep::stop;
    return vault::WalkStep::next;
  };
  const auto on_error = [&](const fs::path& path, const std::error_code&) {
    const auto relative = relative_path_under(root_path, path);
    unreadable.push_back(relative ? *relative : std::string());
  };
  // An ignored folder name on the root itself leaves it unwalked, as below it.
  if (!vault::is_ignored_dir_name(root_path.filename().string()))
    vault::walk_folder(root_path, visit, on_error);
  if (!failure && !group.empty()) flush();
  if (failure) return std::unexpected(*failure);

  if (auto purged = db::purge_manifest_conflict_paths(db_path); !purged) return db_error(purged.error());
  // Live rows of files the walk did not find. A row that appeared since the
  // listing above (a watcher's write) is left to the next rescan.
  for (const auto& row : *stored_rows) {
    if (row.deleted) continue;
    const std::string& relative = row.relative_path;
    if (seen.contains(relative)) continue;
    // The database's own files were never documents: their rows (written
    // before it was passed over) go without a tombstone that would travel.
    if (vault::is_database_file(db_path, root_path / relative)) {
      if (auto removed = db::remove_manifest_entry(db_path, relative); !removed) return db_error(removed.error());
      continue;
    }
    bool under_unreadable = false;
    for (const auto& folder : unreadable) under_unreadable = under_unreadable || is_at_or_below(folder, relative);
    if (under_unreadable) continue;
    auto changed = db::mark_manifest_deleted(db_path, relative);
    if (!changed) return db_error(changed.error());
    counts.deleted += static_cast<std::uint64_t>(*changed);
  }
  return counts;
}

namespace {

// Deletes tombstones older than kTombstoneRetentionDays; the count or the
// redacted database error.
[[nodiscard]] std::expected<int, std::string> purge_manifest_tombstones(const std::string& db_path) {
  auto purged = db::purge_sync_manifest_tombstones(db_path, kTombstoneRetentionDays);
  if (!purged) return std::unexpected(db::fmt_db_error_redacted(purged.error()));
  return *purged;
}

}  // namespace

void run_manifest_upkeep(const std::string& root, const std::string& db_path) {
  if (auto counts = refresh_sync_manifest(root, db_path); !counts) {
    util::console::err("Sync manifest rescan failed: " + counts.error());
  } else if (counts->added + counts->updated + counts->deleted != 0) {
    util::console::out(fmt::format("Sync manifest updated: {} added, {} updated, {} deleted, {} unchanged",
                                   counts->added, counts->updated, counts->deleted, counts->unchanged));
  }
  if (auto purged = purge_manifest_tombstones(db_path); !purged) {
    util::console::err("Tombstone purge failed: " + purged.error());
  } else if (*purged != 0) {
    util::console::out(fmt::format("Purged {} tombstone(s) older than the retention window", *purged));
  }
}

}  // namespace device_sync::manifest
