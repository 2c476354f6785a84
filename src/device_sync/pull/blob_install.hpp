#pragma once
// What the document pull does with content: fetch a blob from the peer,
// write a stored blob out to a file, and install a pulled file so that the
// target only ever holds the old content or the complete new content.
// What these calls report as written is on disk: each file is synced before
// its rename, and the folders whose entries changed are synced before the
// call returns.
//
// The blocking calls run their transfer on the endpoint's thread and wait for
// it: never call them from that thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_sync/blob_protocol.hpp"
#include "device_sync/wire_records.hpp"

namespace device_sync::pull {

// Fetches the blob from this peer only and waits; failures read
// "download failed: <reason>". The blob stays in the local store. A blob
// longer than `declared_size` (the entry's, when it gave one) is refused.
[[nodiscard]] std::expected<void, std::string> download_blob(const BlobsClient& client, const BlobHash& hash,
                                                             const NodeAddr& peer,
                                                             std::optional<std::uint64_t> declared_size = std::nullopt);

// Creates the missing folders above `path` (the operating system's text on
// failure), makes it absolute ("cannot make an empty path absolute") and
// copies the blob there as one plain file synced to disk ("export failed:
// <reason>"), its folder entries too ("syncing folder <folder>: <reason>").
// `path` must not exist yet.
[[nodiscard]] std::expected<void, std::string> export_blob(const BlobsClient& client, const BlobHash& hash,
                                                           const std::filesystem::path& path);

// "<file name>.velmorant-sync-tmp" beside the target.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Removes the temporary sibling that an interrupted install of `target`
// left, once an install of it in progress here has ended.
void remove_leftover_temp(const std::filesystem::path& target);

// Writes a new conflict copy of `target`: holding the target's turn (as an
// install does), `write` fills the temporary sibling, a leftover of an
// interrupted run removed first, and the finished file then takes the first
// free conflict-copy name (place_as_conflict_copy). So a copy is never seen
// half-written under its name; a program killed half-way leaves the
// temporary file, which the next write for that target clears. Gives the
// copy's path; on any failure the temporary file is removed and the reason
// is `write`'s or the operating system's.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_conflict_copy(
    const std::filesystem::path& target,
    const std::function<std::expected<void, std::string>(const std::filesystem::path& temp)>& write);

// Sets the edit time to `timestamp` (Unix seconds): 0 or less changes
// nothing, a time later than now is taken as now.
[[nodiscard]] std::expected<void, std::string> set_file_mtime(const std::filesystem::path& path,
                                                              std::int64_t timestamp);

// The whole install of one pulled file: install_blob_file for the entry,
// then the manifest row (the entry's path and hash, the installed file's
// length and edit time in whole seconds, 0 before 1970), then the path is
// appended to stats.downloaded. From the rename on, the target holds the new
// content even when a later step fails; the failure texts of the metadata
// read and the row are the operating system's and the redacted database
// text.
[[nodiscard]] std::expected<void, std::string> install_pulled_file(const BlobsClient& client, const NodeAddr& peer,
                                                                   const std::string& db_path,
                                                                   const std::filesystem::path& target,
                                                                   const WireEntry& entry, SyncStats& stats);

struct PulledFile {
  std::filesystem::path target;
  WireEntry entry;
  // False for a target where the caller found nothing: a file that appears
  // there meanwhile is never replaced ("replacing <target>: File exists").
  bool may_replace = false;
};
// Installs pulled files on kInstallsInFlight threads, each fetching over a
// connection of its own that it keeps for every file it takes (small files
// queued one after another are asked for together). Files are
// added as the caller finds them; the threads and connections start with the
// first. Each file is written to its temporary sibling; a committer then
// takes the written files in groups (at least every 50 ms): syncs them side
// by side, renames each onto its target, syncs the folders and writes the
// rows in one transaction. A file
// counts as installed once its group is committed (a failure of a sync or
// of the rows fails every file it covers). Two files of one target take
// turns like two installs; which lands last is not fixed.
class PulledFileInstaller {
 public:
  PulledFileInstaller(const BlobsClient& client, NodeAddr peer, std::string db_path);
  ~PulledFileInstaller();  // waits like finish()
  PulledFileInstaller(const PulledFileInstaller&) = delete;
  PulledFileInstaller& operator=(const PulledFileInstaller&) = delete;

  // Queues one file; waits while enough files are already waiting.
  void add(PulledFile file);
  // Waits until every added file is installed or failed and commits the
  // last group. One outcome per added file, in the order of adding; the
  // installed paths are appended to stats.downloaded in that order.
  std::vector<std::expected<void, std::string>> finish(SyncStats& stats);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// For tests: not for other modules.
// Install steps up to the edit time: parse the peer's content hash ("invalid
// hash from peer: <reason>"), the content into the temporary sibling
// (received straight into it and verified there, "download failed:
// <reason>"; or exported from the store when it holds the blob already),
// rename onto the target ("replacing <target>: <reason>"), restore the edit
// time (a failure there is only printed, naming `relative_path`). Two
// installs of one target in this process never share the temporary file:
// they take turns. On failure the target is untouched and neither the
// temporary file nor the folders made for it (once no other install is at
// work in them) are left. The changed folders are synced last ("syncing folder <folder>:
// <reason>"; the new content is in place then).
[[nodiscard]] std::expected<void, std::string> install_blob_file(const BlobsClient& client, const NodeAddr& peer,
                                                                 const std::filesystem::path& target,
                                                                 std::string_view content_hash, std::int64_t timestamp,
                                                                 std::string_view relative_path);

// Installs that many at once: download and copy out.
inline constexpr std::size_t kInstallsInFlight = 16;

// A PulledFileInstaller for these files alone.
std::vector<std::expected<void, std::string>> install_pulled_files(const BlobsClient& client, const NodeAddr& peer,
                                                                   const std::string& db_path,
                                                                   std::span<const PulledFile> files,
                                                                   SyncStats& stats);

}  // namespace device_sync::pull
