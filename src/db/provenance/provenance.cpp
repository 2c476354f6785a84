/*
 * Stores and looks up the mark that says whether a document is a source or derived from other
 * content. Writing and the single lookup both pass the path through util::normalize_path, and that
 * result is the row's key; a query that skips this step can miss a mark that exists.
 */
#include "db/provenance/provenance.hpp"

#include "db/core/store_support.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace db {

DbResult<std::string> set_document_provenance(const std::string& db_path, std::string_view file_path,
                                              std::string_view provenance, std::string_view set_by) {
  // Checked before the database is opened, so a wrong value gives a readable message and not the
  // failure of the table's CHECK.
  if (provenance != "source" && provenance != "derived") {
    return std::unexpected(
        DbError::query("provenance must be 'source' or 'derived', got '" + std::string(provenance) + "'"));
  }
  auto conn = VTRY(open_store(db_path));
  std::string key = util::normalize_path(file_path);
  auto stmt = VTRY(
      conn.prepare("INSERT INTO document_provenance (source_file, provenance, set_by, set_at) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT(source_file) DO UPDATE SET provenance = excluded.provenance, set_by = excluded.set_by, "
                   "set_at = excluded.set_at"));
  VTRY_VOID(stmt.bind_all(key, std::string(provenance), std::string(set_by), util::now_utc_millis_z()));
  VTRY_VOID(stmt.run());
  return key;
}

bool is_derived_document(const std::string& db_path, std::string_view file_path) {
  auto conn = open_connection(db_path);
  if (!conn) return false;
  // A document marked 'source' and one without a row both yield no result, so the caller cannot
  // tell them apart.
  auto stmt = conn->prepare("SELECT 1 FROM document_provenance WHERE source_file = ? AND provenance = 'derived'");
  if (!stmt || !stmt->bind(1, util::normalize_path(file_path))) return false;
  auto row = stmt->step();
  return row && *row;
}

// Runs on the caller's connection, so it sees the same state as the other reads of a transaction
// open there.
DbResult<std::unordered_set<std::string>> list_derived_documents(Connection& conn) {
  auto stmt = VTRY(conn.prepare("SELECT source_file FROM document_provenance WHERE provenance = 'derived'"));
  std::unordered_set<std::string> paths;
  while (true) {
    auto row = stmt.step();
    if (!row || !*row) break;  // a failing step ends the collection with what was read
    if (auto text = stmt.column_optional_text(0)) paths.insert(std::move(*text));
  }
  return paths;
}

}  // namespace db
