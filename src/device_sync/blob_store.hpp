#pragma once
// The content-addressed blob store of device sync: the folder
// "device-sync-blobs" beside the database holds one file per blob, named by
// the 64 lower-case hex digits of its BLAKE3 hash. Content is written to a
// temporary file in the store while it is hashed and renamed to its hash name
// only when the hash matches, so a file under a hash name is always complete
// and correct (the file system is the index: "held complete" means the file
// exists). An interrupted write leaves only a temporary file, which the next
// open() removes (a write still in progress keeps its file). The store
// remembers the blobs it has seen complete, so that a manifest answer of many
// entries asks the file system only about blobs it has not seen yet; a blob
// found missing when it is opened is forgotten again.
//
// Blobs are not synced to disk when they are committed (a pull of many files
// would pay for it twice); instead every read of a blob hashes it again: a
// blob that a crash left short or damaged fails export_to() and the
// transfer, and is removed so that the next pull or import restores it.
//
// The serving side need not copy a file of the folder that syncs into the
// store: offer_file() hashes it where it is, and open_for_serving() then
// reads that file for its hash for as long as its metadata (device, inode,
// size, modification and change times) is what it was when it was hashed. A
// file changed since is not served (its entry is dropped), and the content
// is hashed again on the way out, so nothing but the hashed content goes out
// under the hash. The offers are those of the latest manifest answers only
// (offer_mark()), so a long-running server's table follows its folder.
//
// Files are streamed in fixed-size pieces, never held whole in memory.
// Thread-safety: every member may be called from any thread; two writers of
// one hash race only to the final rename, which is atomic and leaves one
// complete blob.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/blake3.hpp"
#include "util/mutex.hpp"

namespace device_sync {

using BlobHash = util::Blake3Digest;

// Exactly 64 lower-case hex digits; anything else (upper case, NUL, path
// characters, another length) is refused.
[[nodiscard]] std::expected<BlobHash, std::string> parse_blob_hash(std::string_view text);
std::string blob_hash_text(const BlobHash& hash);

// Largest file import_file takes (the manifest passes over larger files).
inline constexpr std::uint64_t kMaxImportSize = 524'288'000;

// "device-sync-blobs" in the folder of the database file (relative
// "device-sync-blobs" when the path has no folder).
std::filesystem::path blob_store_folder(const std::string& db_path);

class BlobStore;

// What a file's metadata says of its content: the same values, the same
// bytes (a write changes the change time even when it keeps the rest).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// One write in progress. Destroying it without a successful commit() removes
// its temporary file. Not thread-safe: one writer per stream.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&& other) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  ~BlobWriter();

  // A write into a new file at `path` outside the store, created exclusively
  // (never through a link) with the usual permissions: commit() checks the
  // hash and leaves the file there, unsynced, for the caller to sync and put
  // in place; a mismatch or any failure removes it.
  [[nodiscard]] static std::expected<BlobWriter, std::string> to_new_file(const std::filesystem::path& path,
                                                                         const BlobHash& expected);

  [[nodiscard]] std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);
  // Checks the hash against the expected one (when the writer was given one),
  // syncs the file to disk and renames it to its hash name; gives the hash.
  // A mismatch fails with "content does not match its hash" and keeps
  // nothing. Afterwards, and after any failure, no temporary file is left.
  [[nodiscard]] std::expected<BlobHash, std::string> commit();

 private:
  friend class BlobStore;
  BlobWriter(std::shared_ptr<const BlobStore> store, int fd, std::filesystem::path temp,
             std::optional<BlobHash> expected);
  void discard();

  std::shared_ptr<const BlobStore> store_;
  int fd_ = -1;
  std::filesystem::path temp_;
  std::optional<BlobHash> expected_;
  util::Blake3Hasher hasher_;
};

// A complete blob opened for reading (the serving side of a transfer).
class BlobReader {
 public:
  BlobReader(BlobReader&& other) noexcept;
  BlobReader& operator=(BlobReader&&) = delete;
  ~BlobReader();
  std::uint64_t size() const { return size_; }
  // Up to out.size() bytes; 0 at the end.
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);

 private:
  friend class BlobStore;
  BlobReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class BlobStore : public std::enable_shared_from_this<BlobStore> {
 public:
  // Opens the store on an existing folder and removes temporary files that
  // interrupted writes left behind; those of writes still in progress stay.
  [[nodiscard]] static std::expected<std::shared_ptr<BlobStore>, std::string> open(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  bool has_complete(const BlobHash& hash) const;

  // Starts a write. With an expected hash, commit() keeps the content only
  // when it has that hash; without, the content is named by its own hash.
  [[nodiscard]] std::expected<BlobWriter, std::string> begin_write(std::optional<BlobHash> expected) const;

  // Streams the file at `path` into the store and gives its hash; a file over
  // kMaxImportSize is refused. A blob already held is kept as it is.
  [[nodiscard]] std::expected<BlobHash, std::string> import_file(const std::filesystem::path& path) const;

  [[nodiscard]] std::expected<BlobReader, std::string> open_blob(const BlobHash& hash) const;

  // Hashes the regular file at `path` in place (refused over kMaxImportSize,
  // never through a link) and offers it for its hash; a file that keeps
  // changing while it is read is refused.
  [[nodiscard]] std::expected<BlobHash, std::string> offer_file(const std::filesystem::path& path) const;
  // The file at `path` is offered for `hash` and still carries the stamp it
  // was hashed under, seen as serving sees it: a link there is no file.
  bool offers_unchanged(const BlobHash& hash, const std::filesystem::path& path) const;
  // The blob when the store holds it, else the file offered for it while
  // it is unchanged ("<path> changed since it was hashed" otherwise, and the
  // offer is dropped).
  [[nodiscard]] std::expected<BlobReader, std::string> open_for_serving(const BlobHash& hash) const;

  // The paths the offer table remembers, sorted.
  std::vector<std::string> offered_paths() const;

  // The offer table holds the files of the latest answers only. An answer
  // takes a mark before it reads its rows and then drops the offers of the
  // files it no longer announces; an offer that an answer made or found
  // unchanged after that mark stays, since a peer may be working from that
  // answer. The mark:
  std::uint64_t offer_mark() const;
  // Drops the offers of every path `live` says no to.
  void keep_offers_of(std::uint64_t mark, const std::function<bool(std::string_view path)>& live) const;
  // Drops the offers of these paths.
  void drop_offers_of(std::uint64_t mark, std::span<const std::string> paths) const;

  // Whether an export syncs the file it wrote, or leaves that to its caller
  // (who syncs many files at once).
  enum class ExportSync { File, ByCaller };

  // Copies a complete blob to `target`, an absolute path that must not exist
  // yet (created exclusively, never through a link), as a plain file synced
  // to disk unless the caller syncs it. The copy is hashed on the way; a
  // damaged blob fails with "stored blob is damaged", is removed from the
  // store, and leaves no target behind.
  [[nodiscard]] std::expected<void, std::string> export_to(const BlobHash& hash, const std::filesystem::path& target,
                                                           ExportSync sync = ExportSync::File) const;

  // Drops a blob (one found damaged), and the offer of a file for it; a
  // missing blob is no error.
  void remove(const BlobHash& hash) const;

 private:
  friend class BlobWriter;
  explicit BlobStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path blob_path(const BlobHash& hash) const;
  void note_complete(const BlobHash& hash) const;
  void forget(const BlobHash& hash) const;

  struct HashOfHash {
    std::size_t operator()(const BlobHash& hash) const noexcept;
  };

  struct Offer {
    std::string path;
    FileStamp stamp;
    std::uint64_t vouched = 0;  // the offer clock when last offered or found unchanged
  };
  void drop_offer(const BlobHash& hash) const;
  // Drops the offer entry `at` (and the offer it names, when that is the
  // path's) unless the offer was vouched for since `mark`.
  void retire_offer(std::unordered_map<std::string, BlobHash>::iterator at, std::uint64_t mark) const
      REQUIRES(offers_mutex_);

  std::filesystem::path folder_;
  mutable util::Mutex seen_mutex_;
  mutable std::unordered_set<BlobHash, HashOfHash> seen_complete_ GUARDED_BY(seen_mutex_);
  // Offered files by hash, and the hash each path was last offered for (a
  // path offered anew drops its older offer).
  mutable util::Mutex offers_mutex_;
  mutable std::unordered_map<BlobHash, Offer, HashOfHash> offers_ GUARDED_BY(offers_mutex_);
  mutable std::unordered_map<std::string, BlobHash> offered_at_ GUARDED_BY(offers_mutex_);
  mutable std::uint64_t offer_clock_ GUARDED_BY(offers_mutex_) = 0;
};

}  // namespace device_sync
