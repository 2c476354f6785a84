#include "util/paths.hpp"

#include <filesystem>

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

}  // namespace util
