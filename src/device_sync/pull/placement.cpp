/*
 * Decides where incoming content may land and keeps the losing side of a conflict under a name
 * nothing else uses. Paths are checked for misleading characters before util resolves them below
 * the root. classify_local_file compares content hashes and tells the caller whether a backup is
 * needed, and the place, copy and move functions then walk one shared sequence of conflict names.
 * Each name is claimed by a system call that fails with EEXIST when it is taken, so a name that
 * appears between two steps is skipped, not overwritten.
 */
#include "device_sync/pull/placement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "device_sync/manifest.hpp"
#include "device_sync/pull/blob_install.hpp"
#include "util/paths.hpp"
#include "vault/beneath.hpp"
#include "util/system_error.hpp"

namespace device_sync::pull {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link still counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

std::int64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// The conflict-copy names of `target` in the order they are tried: index 0
// ".conflict", 1 ".conflict.<secs>", n ".conflict.<secs>.<n-1>".
class ConflictNames {
 public:
  // The time is read once, so all names from one object share a stamp and the sequence cannot
  // shift while a caller walks it.
  explicit ConflictNames(const fs::path& target)
      : target_(target.string()), stamp_(".conflict." + std::to_string(now_secs())) {}
  static constexpr std::size_t kCount = 10'000;
  fs::path operator[](std::size_t i) const {
    if (i == 0) return fs::path(target_ + ".conflict");
    if (i == 1) return fs::path(target_ + stamp_);
    // Index 2 gives ".conflict.<secs>.1" and the last index, 9999, gives ".conflict.<secs>.9998".
    return fs::path(target_ + stamp_ + "." + std::to_string(i - 1));
  }

 private:
  std::string target_;
  std::string stamp_;
};


// Copies `from` into a new file `to` (O_EXCL: EEXIST when taken), synced.
[[nodiscard]] std::expected<void, int> copy_exclusive(const fs::path& from, const fs::path& to) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so a link's
  // destination is not copied in its place.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return std::unexpected(errno);
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    return std::unexpected(error);
  }
  // The new file asks for the source's permission bits, which the process umask can still reduce.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected(error);
  }
  int error = vault::copy_contents(in, out);
  // Syncing comes before success is reported, so a caller that then renames the copy or removes
  // the source does not rely on data held only in memory.
  if (!error && ::fsync(out) != 0) error = errno;
  // Closing can report a late write failure; it counts only if no earlier error is already held.
  if (::close(out) != 0 && !error) error = errno;
  ::close(in);
  // Only a file this call created gets here, since a taken name returned earlier, so the unlink
  // cannot remove someone else's file.
  if (error) {
    ::unlink(to.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace

std::expected<void, int> rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only errors that can mean the flag or call is unsupported go on to the hard link; EEXIST and
  // the rest return at once.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(errno);
  // A file system without that rename: a hard link never replaces a name either.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  ::unlink(from.c_str());
  return {};
}

namespace {

// The first control character (C0, DEL, C1) or bidirectional embedding,
// override or isolate (U+202A..U+202E, U+2066..U+2069) of a UTF-8 text.
std::optional<char32_t> unsafe_name_character(std::string_view text) {
  // Scanning byte by byte is enough: in valid UTF-8 the lead bytes 0xc2 and 0xe2 never occur
  // inside another character.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Past the end this yields 0, which matches none of the ranges below, so a sequence cut short
    // is not reported and not read beyond the text.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if ((b > 0 && b < 0x20) || b == 0x7f) return b;  // C0 controls (NUL has its own refusal), DEL
    // After 0xc2 the second byte equals the code point: c2 85 is U+0085.
    if (b == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return next(1);  // C1 controls
    // For e2 80 ae this gives 0x2000 + 0x2e = U+202E.
    if (b == 0xe2 && next(1) == 0x80 && next(2) >= 0xaa && next(2) <= 0xae) return 0x2000 + (next(2) - 0x80);
    // For e2 81 a6 this gives 0x2040 + 0x26 = U+2066.
    if (b == 0xe2 && next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9) return 0x2040 + (next(2) - 0x80);
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> resolve_relative_path(const fs::path& root, std::string_view relative_path) {
  // The user's own programs never make such names, and on screen they hide
  // or reverse what a name says: a peer's are refused.
  if (const auto c = unsafe_name_character(relative_path))
    return std::unexpected(fmt::format("a name holds a control or bidirectional-override character (U+{:04X})",
                                       static_cast<std::uint32_t>(*c)));
  return util::resolve_relative_path(root, relative_path);
}

fs::path conflict_copy_path(const fs::path& target) {
  const ConflictNames names(target);
  // The loop stops one short: the last name is returned unchecked when all the others are taken.
  // The answer is a snapshot and reserves nothing.
  for (std::size_t i = 0; i + 1 < ConflictNames::kCount; ++i)
    if (!exists_no_follow(names[i])) return names[i];
  return names[ConflictNames::kCount - 1];
}

std::expected<fs::path, std::string> place_as_conflict_copy(const fs::path& file, const fs::path& target) {
  const ConflictNames names(target);
  // Starting from EEXIST lets the loop begin; it goes on only while names are taken, and any other
  // error ends it and is the one reported.
  int error = EEXIST;
  for (std::size_t i = 0; i < ConflictNames::kCount && error == EEXIST; ++i) {
    auto placed = rename_without_replacing(file, names[i]);
    if (placed) return names[i];
    error = placed.error();
  }
  return std::unexpected(util::errno_text(error));
}

std::expected<fs::path, std::string> copy_to_conflict_copy(const fs::path& target) {
  // The callback only fills the temporary path it is handed. As copy_exclusive refuses an existing
  // file, that path must be free when the callback runs.
  auto copy = write_conflict_copy(target, [&](const fs::path& temp) -> std::expected<void, std::string> {
    if (auto copied = copy_exclusive(target, temp); !copied) return std::unexpected(util::errno_text(copied.error()));
    return {};
  });
  if (!copy) return std::unexpected(fmt::format("backing up {}: {}", target.string(), copy.error()));
  return copy;
}

// The hard-link route never opens the file, so content that cannot be read can still be moved
// aside; only the copying fallback needs read access.
std::expected<fs::path, std::string> move_to_conflict_copy(const fs::path& target) {
  const ConflictNames names(target);
  for (std::size_t i = 0; i < ConflictNames::kCount; ++i) {
    const fs::path name = names[i];
    // A hard link never replaces an existing name; the unlink then completes the move.
    if (::link(target.c_str(), name.c_str()) == 0) {
      // For a moment both names refer to the same file. If the old name cannot be removed, the new
      // one is taken back, leaving the target as it was.
      if (::unlink(target.c_str()) != 0) {
        const int error = errno;
        ::unlink(name.c_str());
        return std::unexpected(util::errno_text(error));
      }
      return name;
    }
    const int error = errno;
    if (error == EEXIST) continue;
    if (error != EXDEV && error != EPERM && error != EMLINK && error != ENOTSUP)
      return std::unexpected(fmt::format("backing up {}: {}", target.string(), util::errno_text(error)));
    // No hard links here: copy, then remove the original.
    auto copied = copy_to_conflict_copy(target);
    if (!copied) return copied;
    // If this removal fails, the finished copy stays beside the target and the caller gets an
    // error, so a repeat can add another copy.
    if (::unlink(target.c_str()) != 0) return std::unexpected(util::errno_text());
    return copied;
  }
  return std::unexpected(fmt::format("backing up {}: {}", target.string(), util::errno_text(EEXIST)));
}

bool has_identical_conflict_copy(const fs::path& target, std::string_view hash) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  if (parent.empty() || name.empty()) return false;
  const std::string prefix = name + ".conflict";
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string sibling = it->path().filename().string();
    // A prefix match covers the plain, stamped and numbered copies alike, whatever time they were
    // made.
    if (!sibling.starts_with(prefix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // A sibling that cannot be hashed is passed over, so the search can miss a copy but does not
    // report one it could not verify.
    auto sibling_hash = manifest::hash_file(it->path());
    if (sibling_hash && *sibling_hash == hash) return true;
  }
  return false;
}

// The hash searched for is that of the losing side: the local one when the incoming version wins,
// the incoming one when it loses. Say the local file hashes to A and the incoming one to B: a win
// with a copy of A present gives Proceed, without one BackUpLocal; a loss with a copy of B present
// gives IncomingAlreadySaved.
LocalFileState classify_local_file(const fs::path& target, bool incoming_wins, std::string_view incoming_hash) {
  auto local_hash = manifest::hash_file(target);
  if (!local_hash) {
    // Without a local hash nothing shows that the content is already kept, so a winning version
    // asks for a backup first.
    if (incoming_wins) return LocalFileState::BackUpLocal;
    return has_identical_conflict_copy(target, incoming_hash) ? LocalFileState::IncomingAlreadySaved
                                                              : LocalFileState::Proceed;
  }
  if (*local_hash == incoming_hash) return LocalFileState::Identical;
  if (incoming_wins)
    return has_identical_conflict_copy(target, *local_hash) ? LocalFileState::Proceed : LocalFileState::BackUpLocal;
  return has_identical_conflict_copy(target, incoming_hash) ? LocalFileState::IncomingAlreadySaved
                                                            : LocalFileState::Proceed;
}

}  // namespace device_sync::pull
