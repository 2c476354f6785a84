#include "util/paths.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "util/text.hpp"

namespace util {

namespace {
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}
}  // namespace

std::string normalize_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return lossy_utf8(path);
  std::string text;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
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
  return p.size() > f.size() && p.substr(0, f.size()) == f && p[f.size()] == '/';
}

std::optional<std::filesystem::path> canonical_form(const std::filesystem::path& path) {
  std::filesystem::path ancestor = path;
  std::filesystem::path rest;
  while (true) {
    std::error_code ec;
    auto canon = std::filesystem::canonical(ancestor, ec);
    if (!ec) return rest.empty() ? canon : canon / rest;
    if (!ancestor.has_relative_path()) return std::nullopt;
    rest = rest.empty() ? ancestor.filename() : ancestor.filename() / rest;
    ancestor = ancestor.parent_path();
  }
}

namespace {
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& part : std::filesystem::path(path)) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}
}  // namespace

std::optional<std::string> relative_path_under(std::string_view root, std::string_view path) {
  const auto base = components(root);
  const auto full = components(path);
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
  std::string out;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (!is_valid_utf8(full[i])) return std::nullopt;
    if (i > base.size()) out += '/';
    out += full[i];
  }
  return out;
}

std::expected<std::filesystem::path, std::string> resolve_relative_path(const std::filesystem::path& root,
                                                                        std::string_view relative) {
  namespace fs = std::filesystem;
  const fs::path rel(relative);
  for (const auto& part : rel) {
    if (part.has_root_directory() || part.has_root_name() || part == "/") {
      return std::unexpected("relative_path is not a relative path: " + std::string(relative));
    }
    if (part == "..") return std::unexpected("relative_path contains a '..' component: " + std::string(relative));
  }
  if (rel.is_absolute() || rel.has_root_directory()) {
    return std::unexpected("relative_path is not a relative path: " + std::string(relative));
  }
  const fs::path joined = root / rel;
  fs::path ancestor = joined.has_parent_path() ? joined.parent_path() : joined;
  std::error_code ec;
  while (!fs::exists(ancestor, ec)) {
    if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor) {
      return std::unexpected("relative_path has no resolvable ancestor on disk: " + std::string(relative));
    }
    ancestor = ancestor.parent_path();
  }
  const fs::path canonical_ancestor = fs::canonical(ancestor, ec);
  if (ec) return std::unexpected("failed to canonicalize " + ancestor.string() + ": " + ec.message());
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected("failed to canonicalize watch root " + root.string() + ": " + ec.message());
  if (!path_is_within(canonical_root.string(), canonical_ancestor.string())) {
    return std::unexpected("relative_path escapes watch root: " + std::string(relative) + " (resolved to " +
                           canonical_ancestor.string() + ", which is not under " + canonical_root.string() + ")");
  }
  return joined;
}

}  // namespace util
