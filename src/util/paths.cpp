/*
 * Works on paths in two ways: as text or components, without looking at the disk, and through the
 * file system, where links are followed. normalize_path hands back a text that is already in
 * normal form and sends the others through std::filesystem. canonical_form and
 * resolve_relative_path both climb from a path to an ancestor that exists, since a file not yet
 * written cannot be resolved itself. No state is kept between calls, but results can depend on the
 * current folder and on what is on disk.
 */
#include "util/paths.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "util/uuid.hpp"

#include "util/text.hpp"

namespace util {

namespace {
// Unlike last_path_name, this also strips the root "/" down to an empty text, which path_is_within
// relies on.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}
}  // namespace

std::string_view after_last_slash(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view last_path_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view name = after_last_slash(path);
  // The name is empty only for the root or an empty path: "//" is cut to "/", has nothing after
  // its slash, and comes back as "/".
  return name.empty() ? path : name;
}

namespace {

// Absolute, no empty, "." or ".." part, no trailing "/", valid UTF-8: the
// general route would give the text back unchanged. Most stored paths are in
// this form, and that route builds path objects on every call.
bool already_normal(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && path.back() == '/') return false;
  // Starts past the leading "/", so the root alone skips the loop. In "/a//b" the second part
  // starts and ends at index 3, is empty, and sends the path to the general route.
  for (std::size_t start = 1; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return is_valid_utf8(path);
}

}  // namespace

std::string normalize_path(std::string_view path) {
  if (already_normal(path)) return std::string(path);
  // No Linux file name can hold a NUL, so such a text is not made absolute; only its bad bytes are
  // replaced.
  if (path.empty() || path.find('\0') != std::string_view::npos) return lossy_utf8(path);
  std::string text;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  // With the current folder "/home", "x/../y/" becomes "/home/x/../y/", then "/home/y/", and the
  // loop below drops the last slash. If no absolute form can be had, the text goes on as given.
  text = ec ? std::string(path) : absolute.lexically_normal().string();
  text = lossy_utf8(text);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool same_path(std::string_view a, std::string_view b) { return normalize_path(a) == normalize_path(b); }

bool path_is_within(std::string_view folder, std::string_view path) {
  const std::string_view f = strip_trailing_slashes(folder);
  const std::string_view p = strip_trailing_slashes(path);
  if (f == p) return true;
  // The check for "/" keeps "/ab" out of "/a". A folder "/" has become empty here, so the test
  // then looks at the path's first character.
  return p.size() > f.size() && p.substr(0, f.size()) == f && p[f.size()] == '/';
}

std::optional<std::filesystem::path> canonical_form(const std::filesystem::path& path) {
  std::filesystem::path ancestor = path;
  std::filesystem::path rest;
  // Moves one component per round from ancestor to rest. If only "/a" exists and links to "/z",
  // "/a/b/c" leaves "b/c" in rest and gives "/z/b/c".
  while (true) {
    std::error_code ec;
    auto canon = std::filesystem::canonical(ancestor, ec);
    // Appending an empty rest would add a trailing "/", hence the separate case here and below.
    if (!ec) return rest.empty() ? canon : canon / rest;
    // At "/" or an empty path there is nothing left to climb, so this ends the loop.
    if (!ancestor.has_relative_path()) return std::nullopt;
    rest = rest.empty() ? ancestor.filename() : ancestor.filename() / rest;
    ancestor = ancestor.parent_path();
  }
}

namespace fs = std::filesystem;

std::optional<std::string> relative_path_under(const std::filesystem::path& root, const std::filesystem::path& path) {
  // A trailing "/" would give root an empty last component that the path lacks, and the match
  // below would fail.
  std::string root_text = root.string();
  while (root_text.size() > 1 && root_text.ends_with('/')) root_text.pop_back();
  const fs::path trimmed_root(root_text);
  auto it = path.begin();
  for (const auto& part : trimmed_root) {
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string out;
  for (; it != path.end(); ++it) {
    const std::string part = it->string();
    if (part.empty()) continue;  // a trailing "/"
    if (!util::is_valid_utf8(part)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The fallback also serves a path below root that has a component with invalid UTF-8. The root
// itself gives an empty text, which still counts as found.
std::string relative_or_slashed(const fs::path& root, const std::string& path) {
  if (auto under = relative_path_under(root, path)) return *under;
  std::string out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::expected<fs::path, std::string> resolve_relative_path(const std::filesystem::path& root, std::string_view relative_path) {
  const std::string shown(relative_path);
  // Joining a path that starts with "/" would discard root altogether, so it is refused before the
  // join.
  if (relative_path.find('\0') != std::string_view::npos || relative_path.starts_with('/'))
    return std::unexpected("relative_path is not a relative path: " + shown);
  bool names_something = false;
  std::size_t start = 0;
  // The bound includes size() itself, so an empty text or the end after a last "/" is seen as one
  // empty part.
  while (start <= relative_path.size()) {
    const auto end = std::min(relative_path.find('/', start), relative_path.size());
    const std::string_view part = relative_path.substr(start, end - start);
    if (part == "..") return std::unexpected("relative_path contains a '..' component: " + shown);
    if (!part.empty() && part != ".") names_something = true;
    start = end + 1;
  }
  const fs::path joined = root / fs::path(shown);

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (!names_something) {
    // The root itself is no file of the folder.
    const fs::path above = canonical_root.empty() ? root.parent_path() : canonical_root.parent_path();
    // The message gives the folder above root as the place reached, so that "not under" holds for
    // a path that names root itself.
    return std::unexpected(fmt::format("relative_path escapes watch root: {} (resolved to {}, which is not under {})",
                                       shown, above.string(), canonical_root.string()));
  }
  fs::path ancestor = joined.parent_path();
  while (true) {
    // An error while checking counts as not existing, and the climb goes on.
    if (fs::exists(ancestor, ec)) break;
    if (!ancestor.has_relative_path() || ancestor == ancestor.parent_path())
      return std::unexpected("relative_path has no resolvable ancestor on disk: " + shown);
    ancestor = ancestor.parent_path();
  }
  const fs::path canonical_ancestor = fs::canonical(ancestor, ec);
  if (ec) return std::unexpected(fmt::format("failed to canonicalize {}: {}", ancestor.string(), ec.message()));
  // ec has been overwritten since root was resolved, so the empty path is what still shows that
  // failure; resolving again fetches its message.
  if (canonical_root.empty()) {
    (void)fs::canonical(root, ec);
    return std::unexpected(fmt::format("failed to canonicalize watch root {}: {}", root.string(), ec.message()));
  }
  // Whole components are compared, so a folder "/w2" does not pass as lying under "/w".
  auto a = canonical_ancestor.begin();
  for (const auto& part : canonical_root) {
    if (a == canonical_ancestor.end() || *a != part)
      return std::unexpected(fmt::format("relative_path escapes watch root: {} (resolved to {}, which is not under {})",
                                         shown, canonical_ancestor.string(), canonical_root.string()));
    ++a;
  }
  return joined;
}

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  return path.parent_path() / (path.filename().string() + ".part-" + uuid_v4());
}

}  // namespace util
