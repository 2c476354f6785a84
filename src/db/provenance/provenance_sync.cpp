/*
 * Exchanges document marks between devices whose files lie under different roots. The list turns
 * stored paths into paths relative to the sync root, and the merge resolves a peer's relative
 * paths under its own root and normalises them into local keys. Both read local rows through
 * read_mark, so they agree on which rows count and on what a missing time means.
 */
#include "db/provenance/provenance_sync.hpp"

#include <algorithm>
#include <unordered_map>

#include "db/core/datetime.hpp"
#include "db/core/store_support.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace db {

using util::Json;

namespace {

struct Mark {
  std::string provenance;
  std::optional<std::string> set_by;
  std::string set_at;  // normalised
};

// The mark of one row, or nothing when a column cannot be read as text.
std::optional<std::pair<std::string, Mark>> read_mark(const Statement& row) {
  // The path and the mark must be text, while set_by and set_at may also be NULL; a number or blob
  // in any of the four rejects the row.
  for (int col : {0, 1})
    if (row.column_type(col) != kSqlText) return std::nullopt;
  for (int col : {2, 3})
    if (row.column_type(col) != kSqlText && row.column_type(col) != kSqlNull) return std::nullopt;
  Mark mark{row.column_text(1), row.column_optional_text(2), ""};
  const auto set_at = row.column_optional_text(3);
  // A mark without a time counts as set at this moment, so in the merge an older peer mark cannot
  // replace it.
  mark.set_at = set_at ? normalize_timestamp(*set_at) : util::now_utc_millis_z();
  return std::pair{row.column_text(0), std::move(mark)};
}

const std::string* text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

DbResult<std::vector<Json>> list_document_provenance(const std::string& db_path, const std::string& sync_root) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(
      conn.prepare("SELECT source_file, provenance, set_by, set_at FROM document_provenance ORDER BY source_file"));
  std::vector<Json> out;
  while (true) {
    auto has_row = stmt.step();
    if (!has_row || !*has_row) break;  // a failure while stepping ends the list
    auto mark = read_mark(stmt);
    if (!mark) continue;
    auto& [source_file, m] = *mark;
    const std::string relative = util::relative_or_slashed(sync_root, source_file);
    Json row = Json::object();
    row["relative_path"] = relative;
    row["provenance"] = m.provenance;
    row["set_by"] = m.set_by ? Json(*m.set_by) : Json(nullptr);
    row["set_at"] = m.set_at;
    out.push_back(std::move(row));
  }
  return out;
}

DbResult<std::uint64_t> merge_document_provenance(const std::string& db_path, const std::string& sync_root,
                                                  const std::vector<Json>& peer_rows) {
  auto conn = VTRY(open_store(db_path));
  std::unordered_map<std::string, Mark> local;
  {
    auto stmt = VTRY(conn.prepare("SELECT source_file, provenance, set_by, set_at FROM document_provenance"));
    // Unlike in the list, a failing step here ends the merge with its error, before anything is
    // written on the strength of an incomplete picture.
    while (VTRY(stmt.step())) {
      if (auto mark = read_mark(stmt)) local.insert_or_assign(mark->first, std::move(mark->second));
    }
  }
  std::uint64_t written = 0;
  for (const auto& row : peer_rows) {
    if (!row.is_object()) continue;
    const auto* relative = text_of(row, "relative_path");
    if (!relative) continue;
    auto resolved = util::resolve_relative_path(sync_root, *relative);
    if (!resolved) continue;
    const std::string key = util::normalize_path(resolved->string());
    // A row whose provenance is missing or not text is taken as "derived"; a text other than the
    // two known marks skips the row.
    std::string provenance = "derived";
    if (const auto* given = text_of(row, "provenance")) {
      if (*given != "source" && *given != "derived") continue;
      provenance = *given;
    }
    std::optional<std::string> set_by;
    if (const auto* by = text_of(row, "set_by")) set_by = *by;
    const auto* at = text_of(row, "set_at");
    const std::string set_at = normalize_timestamp(at ? *at : "");

    // A path without a local mark is written whatever its time. At equal times, say both 10:00, a
    // local "source" gives way to a peer's "derived", but a local "derived" stays against a peer's
    // "source", so both devices end with "derived". The strict comparison otherwise keeps an
    // unchanged mark from being written and counted again.
    if (auto found = local.find(key); found != local.end()) {
      const Mark& mine = found->second;
      // Text order is time order for the normalised RFC 3339 form.
      const bool write = mine.provenance == "source" && provenance == "derived" ? set_at >= mine.set_at
                                                                               : set_at > mine.set_at;
      if (!write) continue;
    }
    VTRY(run(conn,
             "INSERT INTO document_provenance (source_file, provenance, set_by, set_at) VALUES (?1, ?2, ?3, ?4) ON "
             "CONFLICT(source_file) DO UPDATE SET provenance = excluded.provenance, set_by = excluded.set_by, set_at = "
             "excluded.set_at",
             key, provenance, set_by, set_at));
    ++written;
  }
  return written;
}

}  // namespace db
