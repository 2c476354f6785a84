#include "vault/file_kinds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "util/text.hpp"
#include "util/time.hpp"

namespace ingestion {

namespace {

constexpr std::array<std::string_view, 47> kCodeExtensions = {
    "rs",  "py",    "pyi",   "js",    "jsx",  "mjs",   "cjs", "ts",    "tsx",     "go",     "java", "kt",
    "kts", "c",     "h",     "cpp",   "cc",   "cxx",   "hpp", "hxx",   "cs",      "rb",     "php",  "swift",
    "sh",  "bash",  "zsh",   "ps1",   "psm1", "sql",   "lua", "r",     "scala",   "pl",     "pm",   "vue",
    "svelte", "dart", "groovy", "tf", "proto", "graphql", "gql", "toml", "ini", "cfg", "conf"};

constexpr std::array<std::string_view, 37> kDocumentExtensions = {
    "md",   "txt",  "pdf",  "doc", "docx", "rtf", "odt",  "xls",  "xlsx", "ods",  "csv",  "ppt", "pptx",
    "odp",  "htm",  "html", "xhtml", "xml", "json", "yml", "yaml", "epub", "mobi", "mbox", "ics", "vcf",
    "mp3",  "wav",  "ogg",  "flac", "opus", "m4a", "aac",  "mp4",  "mov",  "mkv",  "webm"};

constexpr std::array<std::string_view, 22> kIgnoredDirs = {
    ".git",   ".svn",   ".hg",          "node_modules", "bower_components", "vendor",
    "target", ".rust-target", "dist",   "build",        ".next",            ".nuxt",
    "__pycache__", ".venv", "venv",     ".tox",         ".mypy_cache",      ".pytest_cache",
    ".cache", ".gradle", "worktrees",   "device-sync-blobs"};

constexpr std::array<std::string_view, 18> kIgnoredFiles = {
    "package-lock.json", "npm-shrinkwrap.json", "yarn.lock",    "pnpm-lock.yaml", "composer.lock",
    "gemfile.lock",      "poetry.lock",         "pipfile.lock", "cargo.lock",     "go.sum",
    "mix.lock",          "flake.lock",          "memory.db",    "memory.db-wal",  "memory.db-shm",
    "memory.db-journal", "db.key",              "device.key"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <std::size_t N>
bool contains_ascii_ci(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view v) { return util::equals_ascii_ci(v, value); });
}

// The last "/"-separated component; empty for a root or a path ending in "/".
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string lower_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return {};
  return util::to_lower(ext);
}

bool is_code_file(std::string_view path) {
  const std::string ext = lower_extension(path);
  return !ext.empty() && contains(kCodeExtensions, ext);
}

bool is_supported_file(std::string_view path) {
  if (is_code_file(path)) return true;
  const std::string ext = lower_extension(path);
  return !ext.empty() && contains(kDocumentExtensions, ext);
}

bool should_ignore_path(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  // Every folder above the path counts, also those above a watch root.
  for (auto parent = p.parent_path(); !parent.empty(); parent = parent.parent_path()) {
    const std::string name = parent.filename().string();
    if (!name.empty() && util::is_valid_utf8(name) && contains_ascii_ci(kIgnoredDirs, name)) return true;
    if (parent == parent.parent_path()) break;
  }
  const std::string name = p.filename().string();
  if (name.empty() || name == ".." || name == "." || !util::is_valid_utf8(name)) return false;
  if (contains_ascii_ci(kIgnoredFiles, name)) return true;
  const std::string lower = util::ascii_lower(name);
  if (lower.starts_with("memory.db.before-restore-")) return true;
  if (lower.find(".before-overwrite-") != std::string::npos) return true;
  if (lower.starts_with(".~lock.") && lower.ends_with("#")) return true;
  if (lower.starts_with("~$")) return true;
  if (lower.find(".velmorant-sync-tmp") != std::string::npos) return true;
  return false;
}

bool is_ignored_dir_entry(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || !entry.is_directory(ec)) return false;
  const std::string name = entry.path().filename().string();
  if (!util::is_valid_utf8(name)) return false;
  return contains_ascii_ci(kIgnoredDirs, name);
}

FileFingerprint file_fingerprint(std::string_view path) {
  struct stat st{};
  if (::stat(std::string(path).c_str(), &st) != 0) return {};
  return {util::format_rfc3339_local(st.st_mtim), static_cast<std::int64_t>(st.st_size)};
}

namespace okf_sync {

bool starts_with_front_matter(std::string_view head) {
  return head.starts_with("---\n") || head.starts_with("---\r\n");
}

bool file_starts_with_front_matter(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buf[5] = {};
  in.read(buf, sizeof buf);
  return starts_with_front_matter(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
}

bool vault_has_okf_bundle(std::string_view folder) {
  const std::filesystem::path root{std::string(folder)};
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return false;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  if (ec) return false;
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (is_ignored_dir_entry(entry)) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code kind_ec;
    if (entry.is_symlink(kind_ec) || !entry.is_regular_file(kind_ec)) continue;
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
    if (file_starts_with_front_matter(entry.path())) return true;
  }
  return false;
}

}  // namespace okf_sync

}  // namespace ingestion
