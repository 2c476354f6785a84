#pragma once
// Agents' writes into the vault: the name rules every agent-given file name
// passes, the safe join of a name to the vault, and the writers of text
// documents and data files. Writers put new content into a temporary sibling
// and rename it into place, so a failed write never leaves a truncated file.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/ingestion_error.hpp"
#include "util/json.hpp"

namespace ingestion {

// Where agents may write: the vault folder, and the database whose files
// (with -wal, -shm, -journal and the key file) are never a target even when
// they lie inside the vault.
struct VaultScope {
  std::string vault;
  std::string db_path;
};

bool has_dotdot_component(std::string_view name);
// The vault joined with every piece of the name split at "/" and "\".
std::filesystem::path vault_file_path(const std::filesystem::path& vault, std::string_view name);

// The target of a name that passed the rules: refused when it (or, while it
// does not exist, its deepest existing folder) resolves outside the canonical
// vault, or when it is one of the database's own files.
vault::IngestionResult<std::filesystem::path> safe_vault_target(const VaultScope& scope, std::string_view name);
// True for the database file, its side files and the key file.
bool is_protected_store_file(const std::filesystem::path& target, const std::string& db_path);

// One lock per normalised path, shared by every writer in the process, so a
// backup, a write and the re-index of one file never interleave with another.
// Keyed by the lexical target (util::normalize_path of vault_file_path);
// recursive, so a caller may hold it around a writer that takes it too. It
// guards the file, no member, so it is a plain std::recursive_mutex.
std::shared_ptr<std::recursive_mutex> path_write_lock(const std::string& path);

vault::IngestionResult<util::Json> create_document(const VaultScope& scope, std::string_view name, std::string_view content,
                                            bool overwrite);
vault::IngestionResult<util::Json> update_document(const VaultScope& scope, std::string_view name, std::string_view content);
vault::IngestionResult<util::Json> append_document(const VaultScope& scope, std::string_view name, std::string_view content,
                                            std::optional<std::string_view> separator);

using DataRows = std::vector<std::vector<std::string>>;
// Writes a new CSV, XLSX or JSON file; never replaces anything.
vault::IngestionResult<util::Json> create_data_file(const VaultScope& scope, std::string_view name, const DataRows& rows,
                                             std::string_view format);
// Writes `content` to a temporary sibling of `target` and renames it into
// place; the system's error text on failure, with the target untouched.
// `target` lies below `root` (the vault); its folder is opened beneath root's
// descriptor (open_dir_beneath) and the write made relative to it, so a folder
// swapped for a link after the target was checked cannot move the write.
std::optional<std::string> write_file_beneath_root(const std::filesystem::path& root, const std::filesystem::path& target,
                                                 std::string_view content);

// For tests: not for other modules.
// Makes the missing folders of `target` below `root`, each beneath root's
// descriptor as above; the system's error text on failure.
std::optional<std::string> make_parent_folders(const std::filesystem::path& root, const std::filesystem::path& target);

vault::IngestionResult<void> validate_vault_filename(std::string_view name);
vault::IngestionResult<void> check_text_document_extension(std::string_view name);
// The CSV text of the rows: cells holding a comma, a quote, a line feed or a
// carriage return are quoted with inner quotes doubled; every row ends in "\n".
std::string csv_text(const DataRows& rows);

}  // namespace ingestion
