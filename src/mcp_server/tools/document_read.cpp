/*
 * Turns a caller's vault-relative name into the path and full text of one indexed file. The name
 * passes a purely textual check first, then the index lookup; after that the size is checked, so
 * an oversized file is refused before its content is loaded.
 */
#include "mcp_server/tools/document_read.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/files/file_inventory.hpp"
#include "util/text.hpp"

namespace mcp_server {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxDocumentBytes = 1'000'000;

std::unexpected<db::DbError> refuse(std::string message) {
  return std::unexpected(db::DbError::query(std::move(message)));
}

// A root, a parent step, or a Windows drive or share prefix: the name would
// leave the vault (or names a place outside it on the design's home system).
bool leaves_vault(std::string_view name) {
  if (name.starts_with('/') || name.starts_with("\\\\")) return true;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return true;
  std::size_t start = 0;
  // The bound is inclusive so that the part after a final slash, even an empty one, is examined
  // too. In a/../b the second part is .. and the name is refused; notes..md is a single part and
  // passes.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

db::DbResult<VaultDocument> file_too_large_guard(const std::string& db_path, const std::string& vault_path,
                                                 std::string_view filename) {
  if (filename.empty()) return refuse("'filename' is required");
  if (leaves_vault(filename)) return refuse("filename must be a path inside the vault (no absolute paths or '..')");
  auto path = db::resolve_indexed_file(db_path, vault_path, filename);
  if (!path) return std::unexpected(path.error());

  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  if (ec) return refuse("file could not be read");
  if (size > kMaxDocumentBytes) return refuse("file is too large to read (over 1 MB)");
  std::ifstream in(*path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file sets the failure flag on text, not on in, so the stream test does not refuse it.
  if (!in || in.bad() || !util::is_valid_utf8(text.str())) return refuse("file is not readable as UTF-8 text");
  return VaultDocument{std::move(*path), std::move(text).str()};
}

}  // namespace mcp_server
