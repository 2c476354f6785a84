/*
 * Decides which folders and files are left out of the vault. Folders are judged by bare name;
 * should_ignore_path judges a whole path, trying its parent folders, then fixed file names, then
 * name patterns, and last the current database. Nothing is cached here: the database path is asked
 * for on each call that gets that far.
 */
#include "vault/ignore_rules.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/current_paths.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace vault {

namespace {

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

// The empty suffix stands for the database file itself; the others are SQLite's side files. The
// name test and the disk test share this list, so a name added here reaches both.
constexpr std::array<std::string_view, 4> kDatabaseSuffixes = {"", "-wal", "-shm", "-journal"};

// The lexical name test: `name` is the database's file name or a side file's.
bool has_database_name(std::string_view db_path, std::string_view name) {
  const std::string db_name = std::filesystem::path(std::string(db_path)).filename().string();
  // Every name starts with an empty one, so without the first test a database path lacking a file
  // name would match a file called "-wal".
  if (db_name.empty() || !name.starts_with(db_name)) return false;
  // For "data.db", the name "data.db-wal" leaves "-wal" and matches; "data.db2" leaves "2" and
  // does not.
  const auto rest = name.substr(db_name.size());
  return std::find(kDatabaseSuffixes.begin(), kDatabaseSuffixes.end(), rest) != kDatabaseSuffixes.end();
}

template <std::size_t N>
bool contains_ascii_ci(const std::array<std::string_view, N>& list, std::string_view value) {
  // Case is ignored for ASCII letters, so "Node_Modules" counts as "node_modules".
  return std::any_of(list.begin(), list.end(), [&](std::string_view v) { return util::equals_ascii_ci(v, value); });
}

}  // namespace

// A name that is not valid UTF-8 answers false here, whereas should_ignore_path ignores such a
// path outright.
bool is_ignored_dir_name(std::string_view name) {
  return !name.empty() && util::is_valid_utf8(name) && contains_ascii_ci(kIgnoredDirs, name);
}

bool is_database_file(std::string_view db_path, const std::filesystem::path& candidate) {
  if (db_path.empty()) return false;
  const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    // The canonical forms decide when both exist. If either is missing, as can happen when a side
    // file is absent, the paths are compared as given.
    const auto ca = util::canonical_form(std::filesystem::absolute(a, ec));
    const auto cb = util::canonical_form(std::filesystem::absolute(b, ec));
    if (ca && cb) return *ca == *cb;
    return util::same_path(a.string(), b.string());
  };
  for (const auto suffix : kDatabaseSuffixes)
    if (same(candidate, std::filesystem::path(std::string(db_path) + std::string(suffix)))) return true;
  return false;
}

namespace {

// is_database_file for the database path the system works on now; false
// before any is set. Only a candidate with one of those file names is looked
// up on disk (the walks and the watcher never follow links).
bool is_current_database_file(std::string_view path) {
  const auto current = platform::current_paths();
  if (!current) return false;
  const std::filesystem::path candidate{std::string(path)};
  return has_database_name(current->db_path, candidate.filename().string()) &&
         is_database_file(current->db_path, candidate);
}

}  // namespace

bool should_ignore_path(std::string_view path) {
  if (!util::is_valid_utf8(path)) return true;
  const std::filesystem::path p{std::string(path)};
  // Every folder above the path counts, also those above a watch root.
  for (auto parent = p.parent_path(); !parent.empty(); parent = parent.parent_path()) {
    // For example, "/home/build/notes/a.md" is ignored because of "build". The last component is
    // not tested here, so a file named "vendor" passes.
    if (is_ignored_dir_name(parent.filename().string())) return true;
    // The parent of "/" is "/" itself, so without this the loop would never end. A relative path
    // ends at the empty parent instead.
    if (parent == parent.parent_path()) break;
  }
  const std::string name = p.filename().string();
  // A path ending in a slash has an empty file name; only its folders could rule it out.
  if (name.empty() || name == ".." || name == ".") return false;
  if (contains_ascii_ci(kIgnoredFiles, name)) return true;
  // The patterns below are matched against this lower-case copy and must be written in lower case
  // themselves.
  const std::string lower = util::ascii_lower(name);
  if (lower.starts_with("memory.db.before-restore-")) return true;
  if (lower.find(".before-overwrite-") != std::string::npos) return true;
  // Lock files of office programs, such as ".~lock.report.odt#" here and "~$report.docx" in the
  // next test.
  if (lower.starts_with(".~lock.") && lower.ends_with("#")) return true;
  if (lower.starts_with("~$")) return true;
  if (lower.find(".velmorant-sync-tmp") != std::string::npos) return true;
  // Left to the end because it is the one test here that may look at the disk.
  return is_current_database_file(path);
}

bool is_ignored_dir_entry(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  // is_directory follows links, so the link test must come first: a link to a folder is not an
  // ignored folder, whatever its name. An entry whose type cannot be read also answers false.
  if (entry.is_symlink(ec) || !entry.is_directory(ec)) return false;
  return is_ignored_dir_name(entry.path().filename().string());
}

}  // namespace vault
