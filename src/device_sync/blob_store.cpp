/*
 * Moves file bytes through BLAKE3 and the disk, beside two records kept in memory. Incoming bytes
 * pass through a BlobWriter, which ends in a rename into the store or, when it has no store,
 * leaves the file where it was made. Outgoing bytes come from a BlobReader, opened on a stored
 * blob first and on an offered file second. One mutex guards the set of blobs seen on disk and
 * another the offer tables; hashing, stat and open calls run outside both. The two offer tables
 * point at each other, so a change to one has to consider the other.
 */
#include "device_sync/blob_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "util/hash.hpp"
#include "util/mutex.hpp"
#include "util/system_error.hpp"
#include "util/time.hpp"

namespace device_sync {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = 1 << 20;

// The buffer for streaming a file of `size` bytes: most files are small, and
// a fresh piece-sized buffer per file costs more to map and clear than the
// file costs to copy.
std::size_t piece_for(std::uint64_t size) {
  // An empty file gets 4096 bytes, a 10,000-byte file exactly 10,000, and a 5 MiB file the 1 MiB
  // ceiling. The floor also keeps the buffer from being empty, as a read into zero bytes would
  // look like the end of the file.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 4096, kPiece));
}
constexpr std::string_view kTempPrefix = ".tmp-";

// write(2) may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the
// remaining 6. Success means that all bytes were handed to the kernel, not that they are on disk.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::errno_text());
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// May give fewer bytes than asked for, so callers loop until it gives 0, the end of the file. Only
// a read interrupted by a signal is tried again here.
[[nodiscard]] std::expected<std::size_t, std::string> read_some(int fd, std::uint8_t* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::errno_text());
    return static_cast<std::size_t>(n);
  }
}


// Device and inode are part of the stamp so that another file renamed over the path is noticed,
// even one of the same size and modification time.
FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), util::nanoseconds(st.st_mtim), util::nanoseconds(st.st_ctim)};
}

// The offered file as serving finds it: the path itself a regular file (a
// link is never followed) with the stamp it was hashed under.
bool still_as_offered(const struct stat& st, const FileStamp& stamp) {
  return S_ISREG(st.st_mode) && stamp_of(st) == stamp;
}

std::string over_import_limit() {
  return "file is larger than the " + std::to_string(kMaxImportSize) + "-byte import limit";
}

// Reads the open regular file `fd` of `size` bytes to its end, piece by
// piece, into `take`; refuses a file that grows past kMaxImportSize.
// Each thread keeps its read buffer from file to file: a buffer of a piece
// is mapped afresh by the allocator each time and faulted in page by page.
template <typename Take>
[[nodiscard]] std::expected<void, std::string> stream_file(int fd, std::uint64_t size, Take&& take) {
  // `size` only picks the buffer size. The loop below runs to the real end of the file, so a file
  // that grew or shrank since its stat is still read correctly.
  const std::size_t piece = piece_for(size);
  // These belong to one instantiation of the template, so import_file() and offer_file() each have
  // their own buffer per thread. `take` gets a view into it that the next read overwrites, so it
  // must not keep the span.
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  thread_local std::size_t capacity = 0;
  if (capacity < piece) {
    // The old buffer goes first, so a thread does not hold both while it grows.
    buffer.reset();
    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
    capacity = piece;
  }
  std::uint64_t total = 0;
  for (;;) {
    auto n = read_some(fd, buffer.get(), piece);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    total += *n;
    // Checked before `take` sees the piece, so nothing past the limit is written or hashed. A file
    // of exactly kMaxImportSize bytes still passes.
    if (total > kMaxImportSize) return std::unexpected(over_import_limit());
    if (auto taken = take(std::span<const std::uint8_t>(buffer.get(), *n)); !taken) return taken;
  }
}

// Opens `path` (with `flags`) as a regular file no larger than
// kMaxImportSize; its stat in `st`.
[[nodiscard]] std::expected<platform::UniqueFd, std::string> open_source_file(const fs::path& path, struct stat& st,
                                                                            int flags = 0) {
  platform::UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (source.get() < 0) return std::unexpected(util::errno_text());
  // The stat is taken from the open descriptor, not the path, so the file that is checked is the
  // one that is read even when the path is replaced in between.
  if (::fstat(source.get(), &st) != 0) return std::unexpected(util::errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportSize) return std::unexpected(over_import_limit());
  return source;
}

}  // namespace

std::expected<BlobHash, std::string> parse_blob_hash(std::string_view text) {
  // The length is settled first, so that the loop below can index pairs of digits up to text[63]
  // without further checks.
  if (text.size() != 64) return std::unexpected("expected 64 hex digits, got " + std::to_string(text.size()) + " characters");
  // Straight into the digest: a manifest answer parses one per entry.
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  BlobHash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string("not lower-case hex digits"));
    // The first digit of a pair is the high half: "a3" gives 10 << 4 | 3, which is 163.
    hash[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return hash;
}

std::string blob_hash_text(const BlobHash& hash) { return util::to_hex(hash); }

fs::path blob_store_folder(const std::string& db_path) {
  const fs::path parent = fs::path(db_path).parent_path();
  return parent.empty() ? fs::path("device-sync-blobs") : parent / "device-sync-blobs";
}

// --- BlobWriter -------------------------------------------------------------

BlobWriter::BlobWriter(std::shared_ptr<const BlobStore> store, int fd, fs::path temp, std::optional<BlobHash> expected)
    : store_(std::move(store)), fd_(fd), temp_(std::move(temp)), expected_(expected) {}

// The source must give up both the descriptor and the path, or its destructor would close and
// unlink the file the new writer is still filling. A moved-from path has no promised value, hence
// the explicit clear in the body.
BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : store_(std::move(other.store_)),
      fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      expected_(other.expected_),
      hasher_(std::move(other.hasher_)) {
  other.temp_.clear();
}

BlobWriter::~BlobWriter() { discard(); }

std::expected<BlobWriter, std::string> BlobWriter::to_new_file(const fs::path& path, const BlobHash& expected) {
  // O_EXCL makes an existing file an error before any writer exists, so the cleanup in discard()
  // can only remove a file that this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(util::errno_text());
  // The null store is what tells commit() to leave the file at its path instead of renaming it.
  return BlobWriter(nullptr, fd, path, expected);
}

// May run any number of times: both members are reset, so the destructor does nothing after a
// successful commit() or an earlier failure.
void BlobWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::expected<void, std::string> BlobWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(std::string("blob write already ended"));
  // The hash is fed before the bytes are known to be written. That does no harm, because a failed
  // write discards the file and closes the writer to further use, so this hash is never compared.
  hasher_.update(bytes);
  auto written = write_all(fd_, bytes.data(), bytes.size());
  if (!written) discard();
  return written;
}

std::expected<void, std::string> BlobWriter::write(std::string_view bytes) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<BlobHash, std::string> BlobWriter::commit() {
  if (fd_ < 0) return std::unexpected(std::string("blob write already ended"));
  // Finalized once per writer: each path from here on leaves fd_ at -1, so a second commit() is
  // refused above.
  const BlobHash hash = hasher_.finalize();
  if (expected_ && *expected_ != hash) {
    discard();
    return std::unexpected(std::string("content does not match its hash"));
  }
  // Ownership leaves the member before the close, so that discard() after a failed close only
  // unlinks and does not close a descriptor number that another thread may have been given
  // meanwhile.
  const int fd = std::exchange(fd_, -1);
  // The caller syncs the file before it puts it in place, many files at
  // once: their write-back starts now, beside the transfers still running,
  // instead of all at that sync.
  if (!store_) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0) {
    const std::string error = util::errno_text();
    discard();
    return std::unexpected(error);
  }
  if (!store_) {  // a file of the caller's, left where it is
    temp_.clear();
    return hash;
  }
  // The temporary file lies in the store's own folder, so the rename stays within one file system,
  // where it is atomic: readers find either no blob or a whole one under the hash name.
  if (::rename(temp_.c_str(), store_->blob_path(hash).c_str()) != 0) {
    const std::string error = util::errno_text();
    discard();
    return std::unexpected(error);
  }
  // Cleared once the rename is done, so that the destructor has no name left to unlink. The blob
  // is noted as complete only now that it is visible under its hash.
  temp_.clear();
  store_->note_complete(hash);
  return hash;
}

// --- BlobReader -------------------------------------------------------------

BlobReader::BlobReader(BlobReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

BlobReader::~BlobReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads on from the descriptor's current position. size() was taken at opening and is not updated,
// so the end is told by a result of 0.
std::expected<std::size_t, std::string> BlobReader::read(std::span<std::uint8_t> out) {
  return read_some(fd_, out.data(), out.size());
}

// --- BlobStore --------------------------------------------------------------

std::expected<std::shared_ptr<BlobStore>, std::string> BlobStore::open(fs::path folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(ec ? ec.message() : std::string("not a folder"));
  }
  // Leftovers of writes that a crash or a kill interrupted. A live writer
  // holds a lock on its file (a pull still running across a stop and a
  // start), so only unlocked files are removed.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kTempPrefix)) continue;
    platform::UniqueFd temp(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // The lock attempt does not wait: failure means that a writer still holds the file, and it is
    // left alone. A lock gained here ends when `temp` is closed.
    if (temp.get() >= 0 && ::flock(temp.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
  }
  if (ec) return std::unexpected(ec.message());
  // The constructor is private, which rules out std::make_shared. The store has to live in a
  // shared_ptr, because begin_write() calls shared_from_this().
  return std::shared_ptr<BlobStore>(new BlobStore(std::move(folder)));
}

fs::path BlobStore::blob_path(const BlobHash& hash) const { return folder_ / blob_hash_text(hash); }

// A BLAKE3 digest is already evenly spread, so its first bytes serve as the table hash without
// more mixing. memcpy avoids an unaligned read from the byte array.
std::size_t BlobStore::HashOfHash::operator()(const BlobHash& hash) const noexcept {
  std::size_t h;
  std::memcpy(&h, hash.data(), sizeof h);
  return h;
}

void BlobStore::note_complete(const BlobHash& hash) const {
  util::MutexLock lock(seen_mutex_);
  seen_complete_.insert(hash);
}

void BlobStore::forget(const BlobHash& hash) const {
  util::MutexLock lock(seen_mutex_);
  seen_complete_.erase(hash);
}

// Only a yes is remembered. A missing blob is looked up on disk each time, so one that arrives
// later is found, while a remembered yes stands until forget() is called for it.
bool BlobStore::has_complete(const BlobHash& hash) const {
  {
    util::MutexLock lock(seen_mutex_);
    if (seen_complete_.contains(hash)) return true;
  }
  struct stat st;
  if (::stat(blob_path(hash).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  note_complete(hash);
  return true;
}

// The writer shares ownership of the store, so the store outlives a write in progress. Temporary
// names cannot clash with blob names, which are hex digits only.
std::expected<BlobWriter, std::string> BlobStore::begin_write(std::optional<BlobHash> expected) const {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path temp = folder_ / (std::string(kTempPrefix) + util::to_hex(util::random_bytes(8)));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);  // marks the file as in use for open()
      return BlobWriter(shared_from_this(), fd, temp, expected);
    }
    // Only a name already taken is worth another random name; other errors, such as a full disk,
    // would just repeat.
    if (errno != EEXIST) return std::unexpected(util::errno_text());
  }
  return std::unexpected(std::string("could not create a temporary file in the blob store"));
}

std::expected<BlobHash, std::string> BlobStore::import_file(const fs::path& path) const {
  struct stat st;
  auto source = open_source_file(path, st);
  if (!source) return std::unexpected(source.error());
  auto writer = begin_write(std::nullopt);
  if (!writer) return std::unexpected(writer.error());
  // When reading or writing fails, the return below destroys `writer`, which removes the partial
  // temporary file.
  auto streamed = stream_file(source->get(), static_cast<std::uint64_t>(st.st_size),
                              [&](std::span<const std::uint8_t> piece) { return writer->write(piece); });
  if (!streamed) return std::unexpected(streamed.error());
  // Renaming over a blob that is already held replaces it with a fresh copy
  // of the same content (a damaged one is mended that way too).
  return writer->commit();
}

std::expected<BlobHash, std::string> BlobStore::offer_file(const fs::path& path) const {
  // A file written to while it is read may give bytes of no one version: it
  // is read again, a few times at most.
  for (int attempt = 0;; ++attempt) {
    struct stat before;
    // Never through a link: what is offered is served, never followed out of
    // its folder (serving opens it the same way).
    auto source = open_source_file(path, before, O_NOFOLLOW);
    if (!source) return std::unexpected(source.error());
    util::Blake3Hasher hasher;
    auto streamed = stream_file(source->get(), static_cast<std::uint64_t>(before.st_size),
                                [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
                                  hasher.update(piece);
                                  return {};
                                });
    if (!streamed) return std::unexpected(streamed.error());
    struct stat after;
    if (::fstat(source->get(), &after) != 0) return std::unexpected(util::errno_text());
    const FileStamp stamp = stamp_of(before);
    // Equal stamps on both sides of the read are taken as proof that the bytes are of one version.
    // Attempts 0 and 1 may retry and attempt 2 gives up, so a file is read at most three times.
    if (stamp_of(after) != stamp) {
      if (attempt < 2) continue;
      return std::unexpected(std::string("the file kept changing while it was read"));
    }
    const BlobHash hash = hasher.finalize();
    util::MutexLock lock(offers_mutex_);
    const std::string key = path.string();
    if (const auto earlier = offered_at_.find(key); earlier != offered_at_.end() && earlier->second != hash) {
      // The older hash may meanwhile be offered by another path. If a.txt and b.txt held the same
      // content and b.txt was offered last, a change to a.txt must leave that offer to b.txt,
      // hence the path check.
      if (const auto offer = offers_.find(earlier->second); offer != offers_.end() && offer->second.path == key)
        offers_.erase(offer);
    }
    offered_at_.insert_or_assign(key, hash);
    // One hash has one offer, so the latest path with this content takes it over. The earlier path
    // keeps its entry in offered_at_, which is why other methods compare paths before they erase
    // an offer.
    offers_.insert_or_assign(hash, Offer{key, stamp, offer_clock_});
    return hash;
  }
}

bool BlobStore::offers_unchanged(const BlobHash& hash, const fs::path& path) const {
  FileStamp stamp;
  {
    util::MutexLock lock(offers_mutex_);
    const auto offer = offers_.find(hash);
    if (offer == offers_.end() || offer->second.path != path.string()) return false;
    stamp = offer->second.stamp;
  }
  // Seen as serving opens it, so a link put in its place is no longer offered.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !still_as_offered(st, stamp)) return false;
  // The lock was released for the lstat, so the offer may have been dropped or replaced since. It
  // is looked up afresh and must still match in path and stamp before it is vouched for.
  util::MutexLock lock(offers_mutex_);
  const auto offer = offers_.find(hash);
  if (offer == offers_.end() || offer->second.path != path.string() || offer->second.stamp != stamp) return false;
  offer->second.vouched = offer_clock_;
  return true;
}

std::uint64_t BlobStore::offer_mark() const {
  util::MutexLock lock(offers_mutex_);
  // Incremented before it is returned, so older offers carry a smaller number. With the clock at 4
  // the mark is 5: offers last vouched for at 4 can be retired, those from now on carry 5 or more
  // and stay.
  return ++offer_clock_;
}

// Both entries stay when the offer is recent enough. When the hash is now offered by another path,
// only this path's entry goes and the other's offer is untouched.
void BlobStore::retire_offer(std::unordered_map<std::string, BlobHash>::iterator at, std::uint64_t mark) const {
  const auto offer = offers_.find(at->second);
  if (offer != offers_.end() && offer->second.path == at->first) {
    if (offer->second.vouched >= mark) return;
    offers_.erase(offer);
  }
  offered_at_.erase(at);
}

// `live` runs while offers_mutex_ is held, so it must not call store members that take that mutex.
void BlobStore::keep_offers_of(std::uint64_t mark, const std::function<bool(std::string_view path)>& live) const {
  util::MutexLock lock(offers_mutex_);
  for (auto at = offered_at_.begin(); at != offered_at_.end();) {
    // Taken before the entry may be erased; erasing from an unordered_map invalidates only the
    // iterator to the erased element.
    const auto next = std::next(at);
    if (!live(at->first)) retire_offer(at, mark);
    at = next;
  }
}

void BlobStore::drop_offers_of(std::uint64_t mark, std::span<const std::string> paths) const {
  util::MutexLock lock(offers_mutex_);
  for (const auto& path : paths)
    if (const auto at = offered_at_.find(path); at != offered_at_.end()) retire_offer(at, mark);
}

void BlobStore::drop_offer(const BlobHash& hash) const {
  util::MutexLock lock(offers_mutex_);
  const auto offer = offers_.find(hash);
  if (offer == offers_.end()) return;
  // The path may have been offered again under a newer hash, and that entry must survive. This
  // step comes before the erase below because it needs the path held in the offer.
  if (const auto at = offered_at_.find(offer->second.path); at != offered_at_.end() && at->second == hash)
    offered_at_.erase(at);
  offers_.erase(offer);
}

std::vector<std::string> BlobStore::offered_paths() const {
  std::vector<std::string> paths;
  {
    util::MutexLock lock(offers_mutex_);
    for (const auto& [path, hash] : offered_at_) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::expected<BlobReader, std::string> BlobStore::open_for_serving(const BlobHash& hash) const {
  auto blob = open_blob(hash);
  if (blob) return blob;
  std::optional<Offer> offer;
  {
    util::MutexLock lock(offers_mutex_);
    // Copied out under the lock, so the file can be opened and checked without holding up other
    // threads.
    if (const auto found = offers_.find(hash); found != offers_.end()) offer = found->second;
  }
  // With no offer either, the caller gets the error from opening the stored blob.
  if (!offer) return blob;
  const int fd = ::open(offer->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !still_as_offered(st, offer->stamp)) {
    if (fd >= 0) ::close(fd);
    drop_offer(hash);
    return std::unexpected(offer->path + " changed since it was hashed");
  }
  return BlobReader(fd, static_cast<std::uint64_t>(st.st_size));
}

std::expected<BlobReader, std::string> BlobStore::open_blob(const BlobHash& hash) const {
  const int fd = ::open(blob_path(hash).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // The error text is taken before forget(), whose locking could change errno.
    const std::string error = util::errno_text();
    // Removed behind the store's back: the next look asks the disk again.
    forget(hash);
    return std::unexpected(error);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string error = util::errno_text();
    ::close(fd);
    return std::unexpected(error);
  }
  return BlobReader(fd, static_cast<std::uint64_t>(st.st_size));
}

void BlobStore::remove(const BlobHash& hash) const {
  ::unlink(blob_path(hash).c_str());
  // Forgotten only after the unlink: in the other order, has_complete() on another thread could
  // still find the file and remember it again.
  forget(hash);
  drop_offer(hash);
}

std::expected<void, std::string> BlobStore::export_to(const BlobHash& hash, const fs::path& target,
                                                      ExportSync sync) const {
  if (!target.is_absolute()) return std::unexpected(std::string("the target is not an absolute path"));
  auto reader = open_blob(hash);
  if (!reader) return std::unexpected(reader.error());
  platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) return std::unexpected(util::errno_text());
  // Defined only once `out` is open: the exclusive create has then proved that the target is this
  // call's own file, so unlinking it cannot remove someone else's.
  const auto fail = [&](std::string error) -> std::expected<void, std::string> {
    ::unlink(target.c_str());
    return std::unexpected(std::move(error));
  };
  util::Blake3Hasher hasher;
  const std::size_t piece_size = piece_for(reader->size());
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece_size);
  for (;;) {
    auto n = reader->read(std::span<std::uint8_t>(buffer.get(), piece_size));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const std::span<const std::uint8_t> piece(buffer.get(), *n);
    hasher.update(piece);
    if (auto written = write_all(out.get(), piece.data(), piece.size()); !written) return fail(written.error());
  }
  // The bytes are at the target before their hash is known, so a caller must not use the file
  // until this returns success. Removing the blob makes has_complete() say no, so the content can
  // be fetched again.
  if (hasher.finalize() != hash) {
    remove(hash);
    return fail("stored blob is damaged");
  }
  if (sync == ExportSync::File && ::fsync(out.get()) != 0) return fail(util::errno_text());
  return {};
}

}  // namespace device_sync
