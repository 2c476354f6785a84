#include "mirrors/backup_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "util/system_error.hpp"
#include "util/text.hpp"
#include "vault/beneath.hpp"

namespace mirrors {

namespace fs = std::filesystem;

namespace {

bool name_taken(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool is_counter(const std::string& digits) {
  return !digits.empty() && digits.size() < 19 && digits.find_first_not_of("0123456789") == std::string::npos;
}

// A name for the copy that nothing holds yet. Counters continue after the
// highest one of this second: reusing a number freed by pruning would give
// the newest copy an old place in the order, and the next prune would delete
// it.
std::string free_copy_name(int dir, const std::string& base, const std::vector<std::string>& names) {
  bool taken = name_taken(dir, base);
  std::uint64_t highest = 0;
  const std::string stem = base + "-";
  for (const auto& entry : names) {
    if (!entry.starts_with(stem) || !is_counter(entry.substr(stem.size()))) continue;
    highest = std::max<std::uint64_t>(highest, std::stoull(entry.substr(stem.size())));
    taken = true;
  }
  if (!taken) return base;
  std::uint64_t n = highest + 1;
  std::string candidate = base + "-" + std::to_string(n);
  while (name_taken(dir, candidate)) candidate = base + "-" + std::to_string(++n);
  return candidate;
}

// Copies the open file `from` to the new name `to` in `dir`; 0 or the errno,
// with no partial copy left behind.
int copy_into(int from, int dir, const std::string& to, mode_t mode) {
  // O_EXCL: a name that appeared since it was chosen, a link among them, is
  // never written through.
  const int out = ::openat(dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (out < 0) return errno;
  int err = vault::copy_contents(from, out);
  if (::close(out) != 0 && !err) err = errno;
  if (err) ::unlinkat(dir, to.c_str(), 0);
  return err;
}

// Keeps the five newest copies of `name`; the fixed-width stamp makes name
// order age order, the counter compared as a number ("-10" after "-9").
void prune_copies(int dir, const std::string& name) {
  if (!util::is_valid_utf8(name)) return;
  auto names = vault::names_in_dir(dir);
  if (!names) return;
  const std::string prefix = name + ".before-overwrite-";
  std::vector<std::string> copies;
  for (auto& entry : *names)
    if (util::is_valid_utf8(entry) && entry.starts_with(prefix)) copies.push_back(std::move(entry));
  if (copies.size() < 6) return;
  const auto age = [&prefix](const std::string& n) {
    const std::size_t stamp_end = std::min(n.size(), prefix.size() + 15);
    std::uint64_t counter = 0;
    if (stamp_end < n.size() && n[stamp_end] == '-') {
      const std::string digits = n.substr(stamp_end + 1);
      counter = is_counter(digits) ? std::stoull(digits) : UINT64_MAX;
    } else if (stamp_end < n.size()) {
      counter = UINT64_MAX;
    }
    return std::pair(n.substr(0, stamp_end), counter);
  };
  std::stable_sort(copies.begin(), copies.end(),
                   [&age](const std::string& a, const std::string& b) { return age(a) < age(b); });
  for (std::size_t i = 0; i + 5 < copies.size(); ++i) ::unlinkat(dir, copies[i].c_str(), 0);
}

}  // namespace

vault::IngestionResult<std::optional<fs::path>> backup_before_overwrite(const fs::path& vault, const fs::path& path) {
  const auto refused = [&path](const std::string& why) {
    return std::unexpected(
        vault::IngestionError::extraction(path.string(), "Failed to back up existing file before overwrite: " + why));
  };
  // What a refusal means for the user, where the system's text would not say.
  const auto cause = [](int err, bool at_file) -> std::string {
    if (err == EXDEV) return "a link on its path leads outside the vault folder";
    if (err == ELOOP && !at_file) return "a folder on its path is a symbolic link, which is not followed";
    if (err == ELOOP) return "the file is a symbolic link, which is not followed";
    if (err == EINVAL && at_file) return "not a regular file";
    return util::errno_text(err);
  };
  const auto relative = vault::path_below(vault, path);
  if (!relative || !relative->has_filename()) return refused("the file is not inside the vault folder");
  // The folder is opened beneath the vault and the original and the copy
  // relative to it, so a link swapped into the path cannot lead the read or
  // the write outside.
  auto dir = vault::open_dir_beneath(vault, relative->parent_path(), false);
  if (!dir && dir.error() == ENOENT) return std::optional<fs::path>{};
  if (!dir) return refused(cause(dir.error(), false));
  const std::string name = relative->filename().string();
  auto original = vault::open_file_in_dir(dir->get(), name);
  if (!original && original.error() == ENOENT) return std::optional<fs::path>{};
  if (!original) return refused(cause(original.error(), true));
  struct stat st{};
  if (::fstat(original->get(), &st) != 0) return refused(util::errno_text());

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  auto names = vault::names_in_dir(dir->get());
  if (!names) return refused(util::errno_text(names.error()));
  const std::string copy = free_copy_name(dir->get(), name + ".before-overwrite-" + stamp, *names);
  if (const int err = copy_into(original->get(), dir->get(), copy, st.st_mode)) return refused(util::errno_text(err));
  prune_copies(dir->get(), name);
  return std::optional<fs::path>(path.parent_path() / copy);
}

void drop_backup_copy(const fs::path& vault, const std::optional<fs::path>& copy) {
  if (!copy) return;
  const auto relative = vault::path_below(vault, *copy);
  if (!relative || !relative->has_filename()) return;
  if (auto dir = vault::open_dir_beneath(vault, relative->parent_path(), false))
    ::unlinkat(dir->get(), relative->filename().string().c_str(), 0);
}

}  // namespace mirrors
