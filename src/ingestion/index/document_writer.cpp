/*
 * Creates, replaces and extends text files in a vault, and writes tables as CSV, JSON or XLSX.
 * Each public operation checks the name first, turns it into a target below the vault, takes the
 * lock for that path, and then looks at the disk and writes. The lock has to come before the
 * existence check, or two callers in the process could both find the file absent. Replacing and
 * appending make a backup first and drop it if the write fails; data files are refused when the
 * target exists, so they need none. Refusals come back as errors that carry the file name,
 * successes as a JSON object.
 */
#include "ingestion/index/document_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "mirrors/backup_copy.hpp"
#include "util/expected.hpp"
#include "util/mutex.hpp"
#include "util/paths.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"
#include "vault/beneath.hpp"
#include "vault/ignore_rules.hpp"

namespace ingestion {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Used for messages; check_text_document_extension compares against its own list, so the two have
// to change together.
constexpr std::string_view kTextDocumentExtensions = "md, txt, html, htm, rtf, yaml, yml, xml";
constexpr std::size_t kMaxDataRows = 100'000;
// This is 50 × 1024 × 1024 bytes. The checks use ">", so a file of exactly this size is accepted.
constexpr std::uintmax_t kMaxDataFileBytes = 52'428'800;

vault::IngestionError fail(std::string_view name, std::string message) {
  return vault::IngestionError::extraction(std::string(name), std::move(message));
}

// The extension of the name's last piece, lower-cased; none when that piece
// has no dot or only a leading one.
std::optional<std::string> lower_extension(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // "a.b/Notes.MD" gives "md", and "a.b/notes" gives none because the dot of the folder is cut off
  // first. A name ending in a dot, such as "notes.", gives an empty extension rather than none.
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return util::to_lower(last.substr(dot + 1));
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose destination is gone still counts as
  // something at this path, and creating there needs `overwrite`.
  return fs::exists(fs::symlink_status(p, ec));
}

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

Json result_head(const fs::path& target, std::string_view name, std::size_t size) {
  Json r = Json::object();
  r["status"] = "success";
  r["path"] = target.string();
  r["filename"] = std::string(name);
  r["size_bytes"] = size;
  return r;
}

// Name rules, text extension and the safe target, in that order.
vault::IngestionResult<fs::path> checked_text_target(const VaultScope& scope, std::string_view name) {
  // The two checks on the name alone come before safe_vault_target, which has to ask the file
  // system.
  VTRY_VOID(validate_vault_filename(name));
  VTRY_VOID(check_text_document_extension(name));
  return safe_vault_target(scope, name);
}

// Update and append work only on a file that is there.
vault::IngestionResult<void> require_existing(const fs::path& target, std::string_view name) {
  std::error_code ec;
  // This check follows links, unlike exists_here: a link whose destination is gone is reported as
  // not found.
  if (fs::exists(target, ec)) return {};
  return std::unexpected(fail(name, fmt::format("File not found: {}. Use create_document to create new files.", name)));
}

// Backs the existing file up, then writes the new content; a failed write
// drops the backup again, so a refused write changes nothing on disk.
vault::IngestionResult<std::optional<fs::path>> replace_keeping_backup(const VaultScope& scope, const fs::path& target,
                                                                std::string_view name, std::string_view content,
                                                                std::string_view failure) {
  auto backup = VTRY(mirrors::backup_before_overwrite(scope.vault, target));
  // The returned text is an error; an empty optional means the write succeeded.
  if (auto err = write_file_beneath_root(scope.vault, target, content)) {
    // A refused write changes nothing on disk.
    mirrors::drop_backup_copy(scope.vault, backup);
    return std::unexpected(fail(name, std::string(failure) + *err));
  }
  return backup;
}

}  // namespace

// Compares whole pieces between separators, so "a/.." is caught and "a..b" is not. After a
// trailing separator the loop runs once more on an empty piece and then stops.
bool has_dotdot_component(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find_first_of("/\\", start);
    const auto piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

vault::IngestionResult<void> validate_vault_filename(std::string_view name) {
  // Has to stay first: the checks below call front(), which needs a name that is not empty.
  if (util::trim(name).empty()) return std::unexpected(fail(name, "Filename cannot be empty or whitespace"));
  // Counts characters, not bytes, so a name in a multi-byte script gets the same 255 as an ASCII
  // one.
  if (const auto chars = util::char_count(name); chars > 255)
    return std::unexpected(fail(name, fmt::format("Filename too long ({} chars, max 255)", chars)));
  if (name.front() == '.') return std::unexpected(fail(name, "Filename cannot start with '.' (hidden files not allowed)"));
  if (name.front() == '/' || name.front() == '\\')
    return std::unexpected(fail(name, "Absolute paths not allowed (must be relative)"));
  const unsigned char first = static_cast<unsigned char>(name.front());
  // isalpha is asked about ASCII values only, which keeps the locale out of the answer. The
  // character loop would refuse the colon anyway; this check gives the clearer message.
  if (name.size() >= 2 && name[1] == ':' && first < 0x80 && std::isalpha(first))
    return std::unexpected(fail(name, "Absolute paths with drive letters not allowed"));
  // Stricter than the component check: "a../b" is refused here although no piece of it is "..".
  if (name.find("../") != std::string_view::npos || name.find("..\\") != std::string_view::npos)
    return std::unexpected(fail(name, "Path traversal not allowed (contains '../' or '..\\')"));
  // Catches what the search above misses, a ".." at the very end with no separator after it, as in
  // "a/..".
  if (has_dotdot_component(name))
    return std::unexpected(fail(name, "Path traversal not allowed (path contains a '..' component)"));
  // next_code_point moves `pos` forward, so the loop has no step of its own. Working by code point
  // lets the message show the whole character instead of one byte of it.
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t cp = util::next_code_point(name, pos);
    if (util::is_alphanumeric(cp) || cp == U'_' || cp == U'-' || cp == U'/' || cp == U'\\' || cp == U'.' || cp == U' ')
      continue;
    std::string shown;
    util::append_utf8(shown, cp);
    return std::unexpected(fail(
        name, "Invalid character '" + shown + "' in filename (only alphanumeric, -, _, /, \\, ., space allowed)"));
  }
  return {};
}

vault::IngestionResult<void> check_text_document_extension(std::string_view name) {
  const auto ext = lower_extension(name);
  if (!ext)
    return std::unexpected(fail(name, fmt::format("Filename must have an extension. Supported: {}", kTextDocumentExtensions)));
  // lower_extension has already lowered the case, so "README.MD" matches "md".
  for (std::string_view known : {"md", "txt", "html", "htm", "rtf", "yaml", "yml", "xml"})
    if (*ext == known) return {};
  return std::unexpected(fail(name, fmt::format("Unsupported extension '.{}' for a text document. Supported: {}. For "
                                                "csv/xlsx/json data files, use create_data_file instead.",
                                                *ext, kTextDocumentExtensions)));
}

fs::path vault_file_path(const fs::path& vault, std::string_view name) {
  fs::path out = vault;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find_first_of("/\\", start);
    const auto piece = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Both separators split and empty pieces are dropped: "a\b//c.md" becomes a/b/c.md below the
    // vault. No piece holds a "/", which matters because joining an absolute path with /= would
    // replace the vault path instead of extending it.
    if (!piece.empty()) out /= fs::path(std::string(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool is_protected_store_file(const fs::path& target, const std::string& db_path) {
  if (db_path.empty()) return false;
  // A target that cannot be resolved is treated as protected, since it cannot be compared with the
  // store's files. The later comparison also relies on a resolved form being there.
  if (!util::canonical_form(fs::absolute(target))) return true;
  if (vault::is_database_file(db_path, target)) return true;
  const char* key = std::getenv("VELMORANT_DB_KEY_FILE");
  if (!key || !*key) return false;
  const auto resolved = util::canonical_form(fs::absolute(target));
  const auto canon = util::canonical_form(fs::absolute(fs::path(key)));
  // Both sides are compared in resolved form. A key path that cannot be resolved matches nothing.
  return canon && *canon == *resolved;
}

vault::IngestionResult<fs::path> safe_vault_target(const VaultScope& scope, std::string_view name) {
  const fs::path target = vault_file_path(scope.vault, name);
  std::error_code ec;
  const fs::path vault = fs::canonical(scope.vault, ec);
  // If the vault itself cannot be resolved, `resolved` stays empty and the name is refused below.
  const auto resolved = ec ? std::nullopt : util::canonical_form(fs::absolute(target));
  // The comparison uses resolved forms on both sides, and a target equal to the vault is refused
  // because a file has to lie below it.
  if (!resolved || !util::path_is_within(vault.string(), resolved->string()) || *resolved == vault)
    return std::unexpected(fail(name, "Path traversal not allowed (path leaves the vault)"));
  if (is_protected_store_file(target, scope.db_path))
    return std::unexpected(fail(name, "Path not allowed (the memory database and its key files are never written)"));
  // The caller gets the joined path, not the resolved one. Locks, backups and messages therefore
  // use the path as built from the vault and the name.
  return target;
}

// Gives callers of the same path the same mutex while at least one of them holds the pointer. The
// map keeps weak pointers, so a caller must keep the returned pointer for as long as the mutex is
// locked; the callers here declare it before the lock_guard, which is then destroyed first. The
// mutex is recursive, so a thread that holds it may take it again. It orders threads of this
// process, not other processes.
std::shared_ptr<std::recursive_mutex> path_write_lock(const std::string& path) {
  static util::Mutex guard;
  static std::map<std::string, std::weak_ptr<std::recursive_mutex>> locks GUARDED_BY(guard);
  const std::string key = util::normalize_path(path);
  util::MutexLock lock(guard);
  // Dropping dead entries on each call keeps the map to paths still in use, plus the one being
  // asked for.
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[key];
  // A slot just added holds an empty weak pointer, so lock() gives null and a mutex is made.
  // `guard` is held from the lookup to the store, so two first callers cannot each make their own.
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::recursive_mutex>();
    slot = held;
  }
  return held;
}

// Returns the error text, or nothing on success. A target that is not below `root` is reported as
// EXDEV without touching the disk.
std::optional<std::string> make_parent_folders(const fs::path& root, const fs::path& target) {
  const auto relative = vault::path_below(root, target);
  if (!relative) return util::errno_text(EXDEV);
  auto dir = vault::open_dir_beneath(root, relative->parent_path(), true);
  if (!dir) return util::errno_text(dir.error());
  return std::nullopt;
}

std::optional<std::string> write_file_beneath_root(const fs::path& root, const fs::path& target,
                                                 std::string_view content) {
  const auto relative = vault::path_below(root, target);
  if (!relative || !relative->has_filename()) return util::errno_text(EXDEV);
  // Passes false where make_parent_folders passes true, so a caller creating a file in a new
  // folder has to run that function first.
  auto dir = vault::open_dir_beneath(root, relative->parent_path(), false);
  if (!dir) return util::errno_text(dir.error());
  // Writes by file name inside the directory just opened, so the parent path is not looked up a
  // second time for the write.
  if (auto written = vault::write_file_in_dir(dir->get(), relative->filename().string(), content); !written)
    return written.error();
  return std::nullopt;
}

vault::IngestionResult<Json> create_document(const VaultScope& scope, std::string_view name, std::string_view content,
                                      bool overwrite) {
  const fs::path target = VTRY(checked_text_target(scope, name));
  auto lock = path_write_lock(target.string());
  std::lock_guard held(*lock);
  // Done under the lock, so the answer still holds against other callers of path_write_lock when
  // the write starts.
  if (exists_here(target) && !overwrite)
    return std::unexpected(fail(name, fmt::format("File already exists: {}. Pass overwrite: true to replace it, or use "
                                                  "update_document.",
                                                  name)));
  if (auto err = make_parent_folders(scope.vault, target))
    return std::unexpected(fail(name, "Failed to create parent directories: " + *err));
  // The backup may be empty, and the result mentions backup_path only when there is one.
  const auto backup = VTRY(replace_keeping_backup(scope, target, name, content, "Failed to write file: "));
  Json r = result_head(target, name, content.size());
  r["note"] = backup ? "File will be indexed automatically by vault watcher. The previous version was kept at backup_path."
                     : "File will be indexed automatically by vault watcher";
  if (backup) r["backup_path"] = backup->string();
  return r;
}

vault::IngestionResult<Json> update_document(const VaultScope& scope, std::string_view name, std::string_view content) {
  const fs::path target = VTRY(checked_text_target(scope, name));
  auto lock = path_write_lock(target.string());
  std::lock_guard held(*lock);
  // Folders are not created on this path: a file that exists already has its parent.
  VTRY_VOID(require_existing(target, name));
  const auto backup = VTRY(replace_keeping_backup(scope, target, name, content, "Failed to update file: "));
  Json r = result_head(target, name, content.size());
  r["note"] = backup ? "File will be re-indexed automatically by vault watcher. The previous version was kept at "
                       "backup_path."
                     : "File will be re-indexed automatically by vault watcher";
  if (backup) r["backup_path"] = backup->string();
  return r;
}

vault::IngestionResult<Json> append_document(const VaultScope& scope, std::string_view name, std::string_view content,
                                      std::optional<std::string_view> separator) {
  const fs::path target = VTRY(checked_text_target(scope, name));
  auto lock = path_write_lock(target.string());
  std::lock_guard held(*lock);
  VTRY_VOID(require_existing(target, name));
  std::ifstream in(target, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Mainly catches a file that could not be opened. An empty file passes, because inserting no
  // characters marks `buffer` as failed, not `in`.
  if (!in && !in.eof()) return std::unexpected(fail(name, "Failed to read existing file: " + errno_message(errno)));
  std::string text = std::move(buffer).str();
  // The old text is read for this check alone and is not written back. It comes before the backup,
  // so a refusal here leaves no copy behind.
  if (!util::is_valid_utf8(text))
    return std::unexpected(fail(name, "Failed to read existing file: stream did not contain valid UTF-8"));
  // Only the added text is written; the copy keeps the version before it.
  std::string added(separator ? *separator : std::string_view("\n\n"));
  // The separator is added even when the file is empty; a caller who wants none passes an empty
  // one.
  added += content;
  const auto backup = VTRY(mirrors::backup_before_overwrite(scope.vault, target));
  const auto relative = vault::path_below(scope.vault, target);
  auto dir = relative ? vault::open_dir_beneath(scope.vault, relative->parent_path(), false)
                      : std::expected<vault::RegularFile, int>(std::unexpected(EXDEV));
  // `relative` is used only when `dir` holds a value, and that happens only when `relative` does.
  // A target outside the vault thus arrives here as the EXDEV error.
  auto appended = dir ? vault::append_file_in_dir(dir->get(), relative->filename().string(), added)
                      : std::expected<std::uintmax_t, std::string>(std::unexpected(util::errno_text(dir.error())));
  if (!appended) {
    mirrors::drop_backup_copy(scope.vault, backup);
    return std::unexpected(fail(name, "Failed to append to file: " + appended.error()));
  }
  Json r = result_head(target, name, *appended);
  // Counts the content without the separator: appending "x" with the default separator adds three
  // bytes and reports 1.
  r["appended_bytes"] = content.size();
  r["note"] = "File will be re-indexed automatically by vault watcher";
  if (backup) r["backup_path"] = backup->string();
  return r;
}

// Each row ends with "\n", the last one too, and rows may differ in length. Cells holding a comma,
// quote or line break are quoted with inner quotes doubled, so a,"b" is written as "a,""b""".
std::string csv_text(const DataRows& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) out += ',';
      const std::string& cell = row[c];
      if (cell.find_first_of(",\"\n\r") == std::string::npos) {
        out += cell;
        continue;
      }
      out += '"';
      for (char ch : cell) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

namespace {

std::string too_large(std::uintmax_t size) {
  return fmt::format("File too large ({} bytes, max {} bytes)", size, kMaxDataFileBytes);
}

// Rewords the two limits that a caller's data can run into and leaves the rest to the library's
// own text.
std::string xlsx_error_text(lxw_error err) {
  if (err == LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE)
    return "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).";
  if (err == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) return "String exceeds Excel's limit of 32,767 characters.";
  return lxw_strerror(err);
}

// Writes the workbook to a temporary sibling first: a refused cell then
// leaves nothing at the target.
vault::IngestionResult<void> write_xlsx(const fs::path& target, std::string_view name, const DataRows& rows) {
  // Sits in the target's folder so that the final rename stays within one file system. The process
  // id keeps processes apart, while threads writing the same target are kept apart by the lock
  // create_data_file holds.
  const fs::path tmp = target.parent_path() / fmt::format(".{}.velmorant-sync-tmp-{}", target.filename().string(), ::getpid());
  lxw_workbook* book = workbook_new(tmp.c_str());
  if (!book) return std::unexpected(fail(name, "Failed to save XLSX file: cannot create workbook"));
  lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
  std::optional<std::string> refused;
  // The first refused cell sets `refused`, which ends this loop as the break ends the inner one.
  for (std::size_t r = 0; r < rows.size() && !refused; ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // The range is tested before the casts because the column type is 16 bits wide: column
      // 65,536 would wrap to 0 and overwrite the first cell. Cells are written as strings, so
      // digits stay text.
      const lxw_error err =
          r > LXW_ROW_MAX - 1 || c > LXW_COL_MAX - 1
              ? LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE
              : worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                                       rows[r][c].c_str(), nullptr);
      if (err != LXW_NO_ERROR) {
        // Row and column are counted from 0 here, so the first cell is row 0, col 0.
        refused = fmt::format("Failed to write cell at row {}, col {}: {}", r, c, xlsx_error_text(err));
        break;
      }
    }
  }
  // Called after a refused cell as well, because closing is what frees the workbook. It also
  // writes the file, which is why the branch below removes it.
  const lxw_error saved = workbook_close(book);
  std::error_code ec;
  if (refused || saved != LXW_NO_ERROR) {
    fs::remove(tmp, ec);
    return std::unexpected(fail(name, refused ? *refused : "Failed to save XLSX file: " + std::string(lxw_strerror(saved))));
  }
  // The size is known only once the packed workbook has been written, so the limit is tested on
  // the temporary file, before the rename.
  const auto size = fs::file_size(tmp, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(fail(name, "Failed to read file metadata: " + ec.message()));
  }
  if (size > kMaxDataFileBytes) {
    fs::remove(tmp, ec);
    return std::unexpected(fail(name, too_large(size)));
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(fail(name, "Failed to save XLSX file: " + ec.message()));
  }
  return {};
}

}  // namespace

vault::IngestionResult<Json> create_data_file(const VaultScope& scope, std::string_view name, const DataRows& rows,
                                       std::string_view format) {
  VTRY_VOID(validate_vault_filename(name));
  const std::string lower = util::ascii_lower(format);
  if (lower != "csv" && lower != "xlsx" && lower != "json")
    return std::unexpected(fail(name, fmt::format("Unsupported format '{}'. Supported: csv, xlsx, json", format)));
  // A name without an extension fails this comparison too. Both sides are lower-cased, so
  // "table.CSV" with format "Csv" passes.
  if (lower_extension(name) != lower)
    return std::unexpected(
        fail(name, fmt::format("Filename extension must match format '{}' (expected a '.{}' filename)", lower, lower)));
  // The result reads rows.front() for its column count, which needs at least one row.
  if (rows.empty()) return std::unexpected(fail(name, "Data cannot be empty"));
  if (rows.size() > kMaxDataRows)
    return std::unexpected(fail(name, fmt::format("Too many rows ({}, max {})", rows.size(), kMaxDataRows)));
  const fs::path target = VTRY(safe_vault_target(scope, name));
  auto lock = path_write_lock(target.string());
  std::lock_guard held(*lock);
  // There is no overwrite option here, so this check is what keeps an existing file from being
  // replaced.
  if (exists_here(target)) return std::unexpected(fail(name, fmt::format("File already exists: {}", name)));
  if (auto err = make_parent_folders(scope.vault, target))
    return std::unexpected(fail(name, "Failed to create parent directories: " + *err));

  if (lower == "xlsx") {
    VTRY_VOID(write_xlsx(target, name, rows));
  } else {
    std::string text;
    if (lower == "csv") {
      text = csv_text(rows);
    } else {
      // Serialising can throw, for instance on text that is not valid UTF-8; catching it here
      // turns it into an ordinary refusal before the file is written.
      try {
        text = Json(rows).dump(2);
      } catch (const std::exception& e) {
        return std::unexpected(fail(name, std::string("Failed to serialize JSON: ") + e.what()));
      }
    }
    // CSV and JSON are built in memory, so an oversized one is refused before its file exists.
    if (text.size() > kMaxDataFileBytes) return std::unexpected(fail(name, too_large(text.size())));
    if (auto err = write_file_beneath_root(scope.vault, target, text))
      return std::unexpected(fail(name, fmt::format("Failed to write {} file: {}", lower == "csv" ? "CSV" : "JSON", *err)));
  }
  Json r = Json::object();
  r["status"] = "success";
  r["path"] = target.string();
  // Gives the format back as the caller spelled it, not lower-cased.
  r["format"] = std::string(format);
  r["rows"] = rows.size();
  // Taken from the first row alone; later rows may be longer or shorter.
  r["columns"] = rows.front().size();
  r["note"] = "File will be indexed automatically by vault watcher";
  return r;
}

}  // namespace ingestion
