#include "device_sync/pull/document_pull.hpp"
#include "util/expected.hpp"

#include "device_sync/record_exchange.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "db/core/connection.hpp"
#include "db/core/error.hpp"
#include "db/sync_store/agreed_hashes.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "db/sync_store/sync_manifest.hpp"
#include "device_sync/activity.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/manifest.hpp"
#include "device_sync/manifest_server.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/pull/blob_install.hpp"
#include "device_sync/pull/placement.hpp"
#include "util/console.hpp"
#include "util/system_error.hpp"
#include "vault/ignore_rules.hpp"

namespace device_sync::pull {

namespace fs = std::filesystem;

namespace {

using Outcome = util::Expected<void, std::string>;

// Everything one pull works with.
struct Pull {
  const BlobsClient& node;
  const std::string& db_path;
  const std::string& device_id;
  NodeAddr peer;
  SyncStats stats;
  // New files, installing on their own threads while the entries after them
  // are looked at; made with the first of them.
  std::unique_ptr<PulledFileInstaller> installer;
  std::vector<const WireEntry*> new_files;  // their entries, in the order added
  // The version both sides last agreed on per path, and what this pull adds
  // to it (written once at its end).
  std::unordered_map<std::string, db::AgreedVersion> agreed;
  std::vector<std::pair<std::string, db::AgreedVersion>> newly_agreed;

  void agree(const WireEntry& entry) { note_agreed(entry.relative_path, {entry.content_hash, false}); }
  void agree_deleted(const WireEntry& entry) { note_agreed(entry.relative_path, {entry.content_hash, true}); }
  void note_agreed(const std::string& path, db::AgreedVersion version) {
    auto& last = agreed[path];
    if (last == version) return;
    last = version;
    newly_agreed.emplace_back(path, std::move(version));
  }

  // Whether a side's entry is still the version both last agreed on: the
  // same content, or a deletion then and now.
  bool still_agreed(const WireEntry& side) const {
    const auto last = agreed.find(side.relative_path);
    if (last == agreed.end()) return false;
    if (last->second.deleted) return side.deleted;
    return !side.deleted && side.content_hash == last->second.content_hash;
  }

  // Whether the peer's live version is one this device itself held at the
  // path since the two last agreed (since ever, when they never did): it is
  // older than this device's own, so only this side changed the path since.
  // A version held only before the agreement says nothing: the peer may
  // have gone back to it.
  bool is_own_earlier_version(const WireEntry& side) const {
    if (side.deleted) return false;
    auto held = db::list_held_hashes(db_path, side.relative_path);
    if (!held) {
      util::console::err(fmt::format("device-sync with {}: could not read the earlier versions of {}: {}", device_id,
                                     side.relative_path, db::fmt_db_error_redacted(held.error())));
      return false;
    }
    const auto at = held->find(side.content_hash);
    if (at == held->end()) return false;
    const auto last = agreed.find(side.relative_path);
    if (last == agreed.end()) return true;
    const auto agreed_at = held->find(last->second.deleted ? std::string() : last->second.content_hash);
    return agreed_at == held->end() || at->second > agreed_at->second;
  }

  Outcome install(const fs::path& target, const WireEntry& entry) {
    auto installed = install_pulled_file(node, peer, db_path, target, entry, stats);
    if (installed) agree(entry);
    return installed;
  }

  // A file for a target where nothing was: it installs with the other new
  // files, and then never replaces a file that appeared there meanwhile.
  void install_new(const fs::path& target, const WireEntry& entry) {
    if (!installer) installer = std::make_unique<PulledFileInstaller>(node, peer, db_path);
    new_files.push_back(&entry);
    installer->add({target, entry});
  }

  // Waits for the new files and takes their outcomes into the stats.
  void finish_installs() {
    if (!installer) return;
    const auto outcomes = installer->finish(stats);
    installer.reset();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i])
        agree(*new_files[i]);
      else
        fail(new_files[i]->relative_path, outcomes[i].error());
    }
    new_files.clear();
  }

  void fail(const std::string& relative_path, const std::string& error) {
    util::console::err(fmt::format("device-sync with {}: skipped {}: {}", device_id, relative_path, error));
    stats.failed.push_back(relative_path + ": " + error);
  }

  // The local file already holds the peer's content: the row follows, and
  // the file takes the peer's time when that is earlier.
  Outcome settle_identical(const fs::path& target, const WireEntry& entry) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(util::errno_text());
    if (entry.timestamp > 0 && entry.timestamp < manifest::mtime_secs(st)) {
      (void)set_file_mtime(target, entry.timestamp);
      if (::stat(target.c_str(), &st) != 0) return std::unexpected(util::errno_text());
    }
    if (auto row = db::upsert_manifest_entry(db_path, entry.relative_path, entry.content_hash,
                                             static_cast<std::int64_t>(st.st_size), manifest::mtime_secs(st));
        !row)
      return std::unexpected(db::fmt_db_error_redacted(row.error()));
    ++stats.unchanged;
    agree(entry);
    return {};
  }

  // The peer's version at a path the local manifest has no live row for. A
  // file found there is something the manifest has not seen yet: it is kept
  // as a conflict copy before it is replaced. A folder there (the peer made
  // a file of a folder) gives way once its files are gone; until then the
  // file waits for a later pull.
  Outcome keep_then_install(const fs::path& target, const WireEntry& entry) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(target.c_str()) != 0)
      return std::unexpected("a folder is in the way: " + util::errno_text());
    if (::lstat(target.c_str(), &st) != 0) {
      install_new(target, entry);
      return {};
    }
    switch (classify_local_file(target, true, entry.content_hash)) {
      case LocalFileState::Identical: return settle_identical(target, entry);
      case LocalFileState::Proceed: break;  // a sibling holds the local content already
      default: {
        auto copy = copy_to_conflict_copy(target);
        if (!copy) return std::unexpected(copy.error());
        stats.conflicts.push_back(entry.relative_path);
        stats.conflict_backups.push_back(copy->string());
      }
    }
    return install(target, entry);
  }

  // Both sides live with different content. A conflict needs a change on
  // both sides since they last agreed: a version still at the agreed content
  // simply gives way to the other.
  Outcome resolve_conflict(const fs::path& target, const WireEntry& entry, const WireEntry& local) {
    // Only this side changed it: the peer takes it in its own pull.
    if (still_agreed(entry)) return {};
    // Only the peer changed it, as long as the file still holds the agreed
    // content (an edit the manifest has not seen yet is a change).
    if (still_agreed(local)) {
      const auto on_disk = manifest::hash_file(target);
      if (on_disk && *on_disk == local.content_hash) return install(target, entry);
    }
    // The peer holds a version this side had before its own change (an
    // agreement on it, if any, was written by the peer's pull alone): only
    // this side changed it.
    if (is_own_earlier_version(entry)) return {};
    const bool peer_wins = entry.timestamp > local.timestamp ||
                           (entry.timestamp == local.timestamp && entry.content_hash < local.content_hash);
    const LocalFileState state = classify_local_file(target, peer_wins, entry.content_hash);
    if (state == LocalFileState::Identical) return settle_identical(target, entry);
    if (state == LocalFileState::IncomingAlreadySaved) return {};
    stats.conflicts.push_back(entry.relative_path);
    if (peer_wins) {
      if (state == LocalFileState::BackUpLocal) {
        auto copy = copy_to_conflict_copy(target);
        if (!copy) return std::unexpected(copy.error());
        stats.conflict_backups.push_back(copy->string());
      }
      return install(target, entry);
    }
    // This device wins: the peer's version becomes the conflict copy.
    auto hash = parse_blob_hash(entry.content_hash);
    if (!hash) return std::unexpected("invalid hash from peer: " + hash.error());
    if (auto fetched = download_blob(node, *hash, peer, entry.size); !fetched) return fetched;
    auto copy = write_conflict_copy(target, [&](const fs::path& temp) { return export_blob(node, *hash, temp); });
    if (!copy) return std::unexpected(copy.error());
    stats.conflict_backups.push_back(copy->string());
    return {};
  }

  // The peer deleted a file that is live here. A file goes only while it
  // still holds the deleted content, or the content both sides agreed on
  // before the peer changed it (or is not there); one that changed or cannot
  // be read is moved aside instead, never deleted unseen. A file made here
  // again after both agreed on its deletion stays.
  Outcome apply_deletion(const fs::path& target, const WireEntry& entry, const WireEntry& local) {
    if (still_agreed(entry)) return {};  // the peer takes it in its own pull
    if (entry.content_hash == local.content_hash || still_agreed(local)) {
      struct stat st{};
      const bool absent = ::lstat(target.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
      const auto on_disk = absent ? std::expected<std::string, std::string>() : manifest::hash_file(target);
      if (absent || (on_disk && *on_disk == local.content_hash)) {
        // The row stays live unless the file is really gone.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
          return std::unexpected(util::errno_text());
        auto tombstoned = db::mark_manifest_deleted(db_path, entry.relative_path);
        if (!tombstoned) return std::unexpected(db::fmt_db_error_redacted(tombstoned.error()));
        stats.deleted.push_back(entry.relative_path);
        agree_deleted(entry);
        return {};
      }
    } else if (entry.timestamp <= local.timestamp) {
      return {};  // a local edit as new as the deletion or newer stands
    }
    auto copy = move_to_conflict_copy(target);
    if (!copy) return std::unexpected(copy.error());
    auto tombstoned = db::mark_manifest_deleted(db_path, entry.relative_path);
    if (!tombstoned) return std::unexpected(db::fmt_db_error_redacted(tombstoned.error()));
    stats.deleted.push_back(entry.relative_path);
    stats.conflicts.push_back(entry.relative_path);
    stats.conflict_backups.push_back(copy->string());
    agree_deleted(entry);
    return {};
  }

  // The rows of the decision table that need no file: the same content on
  // both sides, a deletion of what this device does not have, and a peer
  // version that does not undo this device's deletion: the very version
  // both agreed on before this device deleted it, or one no newer than the
  // deletion that changed since as well.
  static bool same_live_content(const WireEntry& entry, const WireEntry* local) {
    return !entry.deleted && local && !local->deleted && entry.content_hash == local->content_hash;
  }

  bool settled_without_disk(const WireEntry& entry, const WireEntry* local) {
    const bool local_live = local && !local->deleted;
    if (entry.deleted) {
      if (local_live) return false;
      agree_deleted(entry);  // neither side has the file
      return true;
    }
    if (same_live_content(entry, local)) {
      ++stats.unchanged;
      agree(entry);
      return true;
    }
    if (!local || !local->deleted) return false;
    if (still_agreed(entry)) return true;     // only this side changed it: deleted
    if (still_agreed(*local)) return false;   // only the peer changed it: it comes back
    if (is_own_earlier_version(entry)) return true;  // deleted here after holding it
    return entry.timestamp <= local->timestamp;
  }

  // Every other row, for an entry that settled_without_disk left open.
  Outcome apply(const fs::path& target, const WireEntry& entry, const WireEntry* local) {
    const bool local_live = local && !local->deleted;
    if (entry.deleted) return apply_deletion(target, entry, *local);
    if (!local_live) return keep_then_install(target, entry);
    return resolve_conflict(target, entry, *local);
  }
};

// Dials the peer and reads its manifest: the rows changed since `since`
// when the peer can answer so, else every row.
[[nodiscard]] std::expected<ManifestAnswer, std::string> fetch_manifest(Endpoint& endpoint, const NodeAddr& peer,
                                                                        const std::string& device_id,
                                                                        const std::optional<WirePosition>& since) {
  return endpoint.run<std::expected<ManifestAnswer, std::string>>(
      [&]() -> asio::awaitable<std::expected<ManifestAnswer, std::string>> {
        auto connection = co_await endpoint.connect(peer, std::string(kManifestProtocol));
        if (!connection)
          co_return std::unexpected("failed to connect to " + device_id + ": " +
                                    describe_dial_attempt(endpoint, peer, connection.error()));
        // Named, not a temporary of the awaiting expression.
        const std::string request = write_manifest_request(ManifestRequest{since});
        if (auto asked = co_await (*connection)->write(request); !asked)
          co_return std::unexpected(asked.error().text);
        auto payload = co_await read_answer_frame(**connection, "manifest");
        if (!payload) co_return std::unexpected(payload.error());
        auto answer = read_manifest_changes_answer(*payload);
        if (!answer) co_return std::unexpected(answer.error());
        // A change list continues only from the position asked for.
        if (answer->since && (!since || *answer->since != since->generation || !answer->position ||
                              answer->position->database != since->database))
          co_return std::unexpected(std::string("the manifest answer lists changes since a position not asked for"));
        co_await (*connection)->close(0, "done");
        co_return answer;
      });
}

// A pull killed half-way leaves the temporary file beside its target,
// which the next install of the path clears; a path the peer deleted
// meanwhile has no next install, so its leftover goes when the deletion is
// seen. Most deleted paths have none: one look at the name decides.
void clear_leftover_of_deleted(const std::string& sync_root, const std::string& relative_path) {
  struct stat st{};
  if (::lstat(temp_path_for(fs::path(sync_root) / relative_path).c_str(), &st) != 0) return;
  if (auto target = resolve_relative_path(sync_root, relative_path)) remove_leftover_temp(*target);
}

// Above this many entries a change list is compared with the whole local
// table read at once rather than path by path.
constexpr std::size_t kLookUpByPath = 2048;

}  // namespace

// What the notice of a pull says: the files it synced and, after a
// conflict, where the other version was kept, so a conflict of a pass
// nobody asked for is seen where the user looks.
std::string pull_summary(const SyncStats& stats, const std::string& sync_root) {
  std::string text =
      fmt::format("Synced {} file(s) from a paired device", stats.downloaded.size() + stats.deleted.size());
  if (stats.conflicts.empty()) return text;
  text += fmt::format("; {} file conflict(s)", stats.conflicts.size());
  constexpr std::size_t kNamed = 3;
  for (std::size_t i = 0; i < stats.conflict_backups.size() && i < kNamed; ++i) {
    const auto relative = manifest::relative_path_under(sync_root, stats.conflict_backups[i]);
    text += (i == 0 ? " — see " : ", ") + relative.value_or(stats.conflict_backups[i]);
  }
  if (stats.conflict_backups.size() > kNamed)
    text += fmt::format(" and {} more", stats.conflict_backups.size() - kNamed);
  return text;
}

namespace {

// `small` tells whether the pull looked at a short change list only.
[[nodiscard]] std::expected<SyncStats, std::string> pull_from(const BlobsClient& node, const std::string& db_path,
                                                              const std::string& sync_root,
                                                              const std::string& device_id, bool& small) {
  emit_sync_progress("pull", "documents", "running", device_id, 0, 0);
  SyncProgressGuard guard(device_id, "pull", "documents");

  auto peer = paired_device_address(db_path, device_id);
  if (!peer) return std::unexpected(peer.error());

  // Where this device pulled up to from the peer; a failed read costs only
  // the whole manifest instead of the changes.
  std::optional<WirePosition> since;
  if (auto known = db::get_pull_position(db_path, device_id)) since = std::move(*known);
  auto remote = fetch_manifest(*node.endpoint, *peer, device_id, since);
  if (!remote) return std::unexpected(remote.error());
  const std::vector<SocketAddress> dialled(peer->direct_addresses.begin(), peer->direct_addresses.end());
  const auto addresses = encode_peer_addresses(dialled);
  (void)db::update_paired_device_addresses(db_path, device_id, addresses.relay_url, addresses.direct_addresses);

  // A change list is set against the local rows and agreed versions of its
  // paths alone.
  const bool changes_only = remote->since.has_value();
  const bool by_path = changes_only && remote->entries.size() <= kLookUpByPath;
  small = by_path;
  std::vector<std::string> paths;
  if (by_path)
    for (const auto& entry : remote->entries) paths.push_back(entry.relative_path);
  auto rows = by_path ? db::get_manifest_rows(db_path, paths) : db::list_sync_manifest_rows(db_path, true);
  if (!rows) return std::unexpected(db::fmt_db_error_redacted(rows.error()));
  const sync::ManifestIndex local(std::move(*rows));

  Pull pull{node, db_path, device_id, *peer, {}, {}, {}, {}, {}};
  // Without the record every difference is read as the conflict table reads it.
  auto agreed = by_path ? db::list_agreed_hashes(db_path, device_id, paths)
                        : db::list_agreed_hashes(db_path, device_id);
  if (agreed)
    pull.agreed = std::move(*agreed);
  else
    util::console::err(fmt::format("device-sync with {}: could not read the agreed file versions: {}", device_id,
                                   db::fmt_db_error_redacted(agreed.error())));
  const std::size_t n = remote->entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 5 == 0) emit_sync_progress("pull", "documents", "running", device_id, i, n);
    const WireEntry& entry = remote->entries[i];
    if (manifest::is_task_mirror_path(entry.relative_path) || manifest::is_conflict_copy_path(entry.relative_path))
      continue;
    const WireEntry* local_entry = local.find(entry.relative_path);
    // A path that holds the same content on both sides passed the ignore
    // rules when this device wrote its row, and settling it touches no file:
    // a large unchanged folder then costs no rule check per entry.
    if (!pull.same_live_content(entry, local_entry) && vault::should_ignore_path(entry.relative_path)) continue;
    if (entry.deleted) clear_leftover_of_deleted(sync_root, entry.relative_path);
    // Entries that need nothing on disk are settled from the two manifests
    // alone; a large unchanged folder then costs no file-system call.
    if (pull.settled_without_disk(entry, local_entry)) continue;
    auto target = resolve_relative_path(sync_root, entry.relative_path);
    if (!target) {
      util::console::err(fmt::format("device-sync with {}: rejecting unsafe manifest entry: {}", device_id,
                                     target.error()));
      continue;
    }
    if (vault::is_database_file(db_path, *target)) {
      util::console::err(fmt::format("device-sync with {}: refusing manifest entry that resolves to the local database: {}",
                                     device_id, entry.relative_path));
      continue;
    }
    if (auto done = pull.apply(*target, entry, local_entry); !done) pull.fail(entry.relative_path, done.error());
  }
  pull.finish_installs();
  if (auto recorded = db::record_agreed_hashes(db_path, device_id, pull.newly_agreed); !recorded)
    util::console::err(fmt::format("device-sync with {}: could not record the agreed file versions: {}", device_id,
                                   db::fmt_db_error_redacted(recorded.error())));
  // The next pull asks for what changed after this answer only when every
  // entry of it was settled: a failed entry comes again with the changes
  // since the position this pull started from, or in the whole manifest.
  if (pull.stats.failed.empty() || !changes_only) {
    const auto reached = pull.stats.failed.empty() ? remote->position : std::nullopt;
    if (auto kept = db::set_pull_position(db_path, device_id, reached); !kept)
      util::console::err(fmt::format("device-sync with {}: could not record how far the pull came: {}", device_id,
                                     db::fmt_db_error_redacted(kept.error())));
  }

  SyncStats& stats = pull.stats;
  util::console::out(fmt::format("device-sync with {}: {} downloaded, {} deleted, {} unchanged, {} conflict(s), {} failed",
                                 device_id, stats.downloaded.size(), stats.deleted.size(), stats.unchanged,
                                 stats.conflicts.size(), stats.failed.size()));
  (void)db::touch_last_synced(db_path, device_id);
  if (!stats.downloaded.empty() || !stats.deleted.empty() || !stats.conflicts.empty())
    emit_vault_data_changed({"files", "graph", "entities"}, pull_summary(stats, sync_root));
  guard.succeed();
  return std::move(pull.stats);
}

}  // namespace

std::expected<SyncStats, std::string> pull_documents(const BlobsClient& node, const std::string& db_path,
                                                     const std::string& sync_root, const std::string& device_id) {
  // Transfers move 1 MiB pieces on many threads. Left to itself, the
  // allocator raises its mapping threshold after the first such piece and
  // keeps them, and the free space around them, in each thread's arena for
  // good; with a fixed threshold they are mapped and unmapped directly.
  static std::once_flag fixed_threshold;
  std::call_once(fixed_threshold, [] { ::mallopt(M_MMAP_THRESHOLD, 512 * 1024); });
  bool small = false;
  auto result = pull_from(node, db_path, sync_root, device_id, small);
  // A large manifest's entries and the install threads' buffers are freed
  // by now; the allocator gives their pages back instead of keeping them
  // for the life of the process. The idle database connections go first:
  // each keeps the pages it cached during the pull, and the freed memory
  // between them stays with the process until they are closed. A short
  // change list left next to nothing behind, and closing the last
  // connection would cost it a checkpoint of the database.
  if (small) return result;
  db::close_idle_connections();
  ::malloc_trim(0);
  return result;
}

}  // namespace device_sync::pull
