#pragma once
// The one text form of a file path that keys every file table, and the two
// comparisons built on it. Linux paths: case-sensitive and byte-exact, "/" the
// only separator (a backslash is an ordinary file-name character).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The text after the last "/": the whole text when there is none, empty for a
// path ending in "/".
std::string_view after_last_slash(std::string_view path);

// The last component of a path that may end in "/"s ("a/b/" gives "b"); the
// root "/" and a name without "/" stay as they are.
std::string_view last_path_name(std::string_view path);

// Absolute (joined to the current folder, "." and ".." folded, no file-system
// access, links not followed), valid UTF-8 (bad bytes become U+FFFD), trailing
// "/" removed down to the root "/". An empty path stays empty.
std::string normalize_path(std::string_view path);

// True when both paths normalise to the same bytes.
bool same_path(std::string_view a, std::string_view b);

// True when `path` is `folder` itself or lies below it. Compares the texts as
// given apart from trailing "/"; the boundary is a "/".
bool path_is_within(std::string_view folder, std::string_view path);

// The path with its deepest existing ancestor made canonical (links
// resolved) and the rest appended unchanged; nothing when no ancestor
// resolves. Tells where a file that may not exist yet would really land.
std::optional<std::filesystem::path> canonical_form(const std::filesystem::path& path);

// `path` relative to `root` by whole components, joined by "/" ("" for the
// root itself); nothing when it is not below root or a component is not
// valid UTF-8.
std::optional<std::string> relative_path_under(const std::filesystem::path& root, const std::filesystem::path& path);

// What records name a file by when they travel to a peer: its path relative
// to `root` when below it, else the whole path with its backslashes turned into "/".
std::string relative_or_slashed(const std::filesystem::path& root, const std::string& path);

// The one safe join of a relative path that a peer or an agent supplies:
// `root` joined with `relative_path` as written, or the refusal: NUL, a root
// or ".." component, no existing ancestor, an ancestor that resolves outside
// root (links followed), or a path that names root itself. The last
// component may not exist yet.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_relative_path(const std::filesystem::path& root,
                                                                                      std::string_view relative_path);

// "<path>.part-<uuid>": a sibling of `path` that no other writer uses, where a
// file is written before it is renamed into place (the rename stays on one
// file system).
std::filesystem::path temp_sibling(const std::filesystem::path& path);

}  // namespace util
