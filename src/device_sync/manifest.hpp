#pragma once
// The file manifest: this device's account of the folder that syncs, kept in
// sync_manifest (db/sync_store/sync_manifest.hpp). The watcher updates one path per
// settled change; the vault rescan refreshes the whole folder and purges old
// tombstones. Ignored names, conflict copies, task and outcome mirrors and
// files over kMaxManifestFileSize never get rows.
//
// A refresh never turns "could not look" into "gone": when the folder itself
// cannot be read it fails before tombstoning, and rows below a folder the
// walk could not read stay as they are. Tombstones travel to paired devices
// as deletions.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "db/sync_store/sync_manifest.hpp"
#include "util/hook_slot.hpp"

namespace device_sync::manifest {

// "tasks/<x>" or "outcomes/<x>" with a non-empty second segment: the mirrors
// travel with task sync, never as documents.
bool is_task_mirror_path(std::string_view relative_path);

// The last "/" segment ends with ".conflict" or contains ".conflict.".
bool is_conflict_copy_path(std::string_view relative_path);

// BLAKE3 of the file's bytes as 64 lower-case hex digits, or the operating
// system's text.
[[nodiscard]] std::expected<std::string, std::string> hash_file(const std::filesystem::path& path);

// Whole Unix seconds of the modification time; 0 before 1970.
std::int64_t mtime_secs(const struct stat& metadata);

// The wall clock in nanoseconds since 1970.
std::int64_t now_ns();

// The identity a row may record for a file whose metadata `st` was read
// after `read_start_ns` and no later than its content: none when its mtime
// lies within the file systems' timestamp granularity of that moment or
// later (an edit then could keep the mtime). A rescan reads a file again
// only when its size, mtime or inode differs from what its row recorded,
// or its row recorded none.
std::optional<db::ManifestFileIdentity> vouched_identity(const struct stat& st, std::int64_t read_start_ns);

// One settled watcher event: `gone` when the path's own metadata is missing
// (the rows below a folder that went are tombstoned with it; a folder that
// took a file's name tombstones the file's row). Writes or tombstones the
// row when needed and then notes a local change; failures are printed.
// Returns whether a row was written or tombstoned.
bool update_manifest_for_path(const std::string& db_path, const std::string& path, bool gone);

// The rescan's step for the folder that syncs: refresh, then purge, each
// printing its outcome.
void run_manifest_upkeep(const std::string& root, const std::string& db_path);

// For tests: not for other modules.
inline constexpr std::int64_t kMaxManifestFileSize = 524'288'000;

// Called with a file's path once its size and time are read, right before
// it is hashed; tests change the file there.
extern util::HookSlot<std::function<void(const std::filesystem::path&)>> before_hash_hook;

// `path` relative to `root` by whole components, joined by "/" ("" for the
// root itself); nothing when it is not below root or a component is not
// valid UTF-8.
std::optional<std::string> relative_path_under(const std::filesystem::path& root, const std::filesystem::path& path);

struct RefreshCounts {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t deleted = 0;
  std::uint64_t skipped_for_size = 0;
};
// The full rescan of `root`. Re-bases the rows when the sync folder changed
// since the last refresh. Only files whose rows do not vouch for them
// (vouched_identity) are read, a few side by side, and their rows written
// a group at a time. Errors end it at once (what was written stays).
[[nodiscard]] std::expected<RefreshCounts, std::string> refresh_sync_manifest(const std::string& root,
                                                                              const std::string& db_path);

}  // namespace device_sync::manifest
