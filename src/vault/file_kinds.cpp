/*
 * Classifies paths by extension and by their place in a watched folder. Format questions go
 * through lower_extension and then the format table; an empty extension matches no row, so such a
 * name is neither code nor supported. The bundle check walks a folder and runs its name tests
 * before opening anything, so a file is read only once it has passed them.
 */
#include "vault/file_kinds.hpp"

#include <vector>

#include <unistd.h>

#include <cerrno>

#include "util/paths.hpp"
#include "util/text.hpp"
#include "vault/folder_walk.hpp"
#include "vault/formats.hpp"
#include "vault/regular_file.hpp"

namespace vault {

std::string lower_extension(std::string_view path) {
  const std::string_view name = util::after_last_slash(path);
  const auto dot = name.rfind('.');
  // ".gitignore" yields nothing, while "a.tar.gz" yields "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return {};
  return util::to_lower(ext);
}

bool is_code_file(std::string_view path) {
  const FileFormat* format = find_format(lower_extension(path));
  return format && format->code;
}

bool is_supported_file(std::string_view path) { return find_format(lower_extension(path)) != nullptr; }

bool is_own_mirror_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Both sides are normalised first, so "/v/./tasks/a.md" under "/v" becomes "tasks/a.md". A path
  // outside the root starts with "..", and one with no relative form comes out empty; both are
  // refused below.
  const auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.empty() || parts.front() == "..") return false;
  if (parts.size() == 1)
    return parts[0] == "profile.md" || parts[0] == "facts.md" || parts[0] == ".facts.md.exported";
  // The length test refuses a file named just ".md"; "tasks/x/a.md" has three parts and fails too.
  return parts.size() == 2 && (parts[0] == "tasks" || parts[0] == "outcomes") && parts[1].size() > 3 &&
         parts[1].ends_with(".md");
}

namespace okf_sync {

bool starts_with_front_matter(std::string_view head) {
  return head.starts_with("---\n") || head.starts_with("---\r\n");
}

bool file_starts_with_front_matter(const std::filesystem::path& path) {
  auto file = open_regular_file(path.string());
  if (!file) return false;
  // Five bytes hold the longer opening, "---" with CR LF.
  char buf[5] = {};
  std::size_t have = 0;
  // A read may return fewer bytes than asked, so it is repeated until the buffer is full. End of
  // file or an error ends the loop, and the test runs on what arrived: a file holding only "---"
  // fails it.
  while (have < sizeof buf) {
    const ssize_t got = ::read(file->get(), buf + have, sizeof buf - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  return starts_with_front_matter(std::string_view(buf, have));
}

bool vault_has_okf_bundle(std::string_view folder) {
  const std::filesystem::path root{std::string(folder)};
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return false;
  bool found = false;
  walk_folder(root, [&](const WalkEntry& entry) {
    if (entry.type != WalkEntryType::regular_file) return WalkStep::next;
    const std::string name = entry.path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") return WalkStep::next;
    if (is_own_mirror_file(root, entry.path)) return WalkStep::next;
    // The walk returns nothing itself, so the result leaves through this captured variable.
    found = file_starts_with_front_matter(entry.path);
    return found ? WalkStep::stop : WalkStep::next;
  });
  return found;
}

}  // namespace okf_sync

}  // namespace vault
