/*
 * Reads and writes rows of the entities table and turns them into JSON objects. Both upserts take
 * the same path: the type is tidied and snapped onto a type already in the table, a row count
 * decides between update and create, an update merges metadata, and a create first looks for a
 * near-duplicate by name. The single upsert then closes its connection, calls the concept file
 * hook and reads the row back, while the batch keeps one connection and collects refusals for each
 * item. Database failures travel up as DbResult or SqlResult errors through VTRY.
 */
#include "db/graph/entities.hpp"

#include <mutex>

#include "db/core/connection.hpp"
#include "db/graph/graph_support.hpp"
#include "db/graph/label_snapping.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace db {

using graph::kProfileId;
using util::Json;

namespace {

constexpr std::string_view kCountById = "SELECT COUNT(*) FROM entities WHERE entity_id = ?";
constexpr std::string_view kStoredMetadata = "SELECT metadata FROM entities WHERE entity_id = ?";
// A NULL bound for metadata makes COALESCE keep the stored text, so an update without metadata
// changes just the type and the display name.
constexpr std::string_view kUpdate =
    "UPDATE entities SET entity_type = ?, display_name = ?, metadata = COALESCE(?, metadata) WHERE entity_id = ?";
// The rowid is set by hand to one more than the highest in the table; COALESCE turns the NULL that
// MAX gives on an empty table into 0, so the first row gets 1.
constexpr std::string_view kCreate =
    "INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES (?, (SELECT "
    "COALESCE(MAX(rowid), 0) + 1 FROM entities), ?, ?, ?)";
constexpr std::string_view kKnownTypes = "SELECT DISTINCT entity_type FROM entities";

// The stored metadata text; a NULL or a failed read counts as none.
std::optional<std::string> stored_metadata(Connection& conn, std::string_view entity_id) {
  auto stmt = prepare_bound(conn, kStoredMetadata, entity_id);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_optional_text(0);
}

// True when the last path component ('/' or '\' ends a component) has a '.'
// that is not its first character.
bool has_extension(std::string_view id) {
  while (!id.empty() && (id.back() == '/' || id.back() == '\\')) id.remove_suffix(1);
  // For "docs/report.pdf" the cut is at 4, the name is "report.pdf" and its last dot is at 6, so
  // it has an extension. For ".bashrc" the dot is at 0, so it has none.
  const auto cut = id.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? id : id.substr(cut + 1);
  // Without this test ".." would count as having an extension, because its last dot is at position
  // 1.
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0;
}

// The metadata a create writes: the given text, or when a near-duplicate was
// found the given object (or {}) with "possible_duplicate_of" set.
DbResult<std::optional<std::string>> create_metadata(const std::optional<std::string>& given,
                                                     const std::optional<std::string>& duplicate_of) {
  // With no near-duplicate the given text passes through untouched, and no metadata at all stays
  // none.
  if (!duplicate_of) return given;
  Json flag = Json::object();
  flag["possible_duplicate_of"] = *duplicate_of;
  // The flag goes in as the new value, so it replaces a "possible_duplicate_of" key the caller may
  // have sent.
  auto merged = VTRY(validate_entity_metadata(given, flag));
  return std::optional<std::string>(std::move(merged));
}

}  // namespace

util::HookSlot<ConceptFileWriter> concept_file_writer_hook;

namespace {

// Trims and joins inner white-space runs with one space; refuses a blank type.
DbResult<std::string> normalize_entity_type(std::string_view entity_type) {
  // "  Data   Source " becomes "Data Source". Case is left as it is here; matching against known
  // types is left to canonical_label.
  const auto words = util::split_white_space(entity_type);
  if (words.empty()) return std::unexpected(DbError::query("entity_type cannot be empty"));
  std::string out;
  for (const auto word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

// Stored {"a":1,"b":2} merged with {"b":3,"c":4} gives {"a":1,"b":3,"c":4}. A nested object is
// replaced whole, and a null value is stored as null rather than removing its key.
DbResult<std::string> validate_entity_metadata(const std::optional<std::string>& stored, const Json& new_value) {
  if (!new_value.is_object()) return std::unexpected(DbError::query("metadata must be a JSON object"));
  Json base = Json::object();
  if (stored && !util::trim(*stored).empty()) {
    if (auto parsed = util::parse_json(*stored); parsed && parsed->is_object()) base = std::move(*parsed);
  }
  for (const auto& [key, value] : new_value.items()) base[key] = value;
  return util::dump_json(base);
}

// The statement must stand on a row, with its columns selected in the order id, type, display
// name, metadata, since they are read by position. A NULL in one of the first three is an error.
SqlResult<util::Json> entity_row_to_json(const Statement& row) {
  for (int col = 0; col < 3; ++col) {
    if (row.column_type(col) != kSqlText) {
      return std::unexpected(SqliteError{1, "Invalid column type at index " + std::to_string(col) + ", name: " +
                                                row.column_name(col)});
    }
  }
  const int metadata_type = row.column_type(3);
  if (metadata_type != kSqlText && metadata_type != kSqlNull) {
    return std::unexpected(SqliteError{1, "Invalid column type at index 3, name: " + row.column_name(3)});
  }
  Json entity = Json::object();
  entity["entity_id"] = row.column_text(0);
  entity["entity_type"] = row.column_text(1);
  entity["display_name"] = row.column_text(2);
  // NULL metadata leaves the key out of the object, so readers must test for it rather than expect
  // a null.
  if (metadata_type == kSqlText) {
    std::string text = row.column_text(3);
    if (auto parsed = util::parse_json(text)) {
      entity["metadata"] = std::move(*parsed);
    } else {
      // Text that does not parse is handed on as a JSON string, so one bad value does not make the
      // row unreadable.
      entity["metadata"] = std::move(text);
    }
  }
  return entity;
}

DbResult<std::vector<std::string>> query_strings(Connection& conn, std::string_view sql) {
  auto stmt = VTRY(conn.prepare(sql));
  // SQLite treats an unbound parameter as NULL and would run the query anyway, so a statement that
  // expects values is refused before the first step.
  if (stmt.parameter_count() != 0) {
    return std::unexpected(DbError::query("Wrong number of parameters passed to query. Got 0, needed " +
                                          std::to_string(stmt.parameter_count())));
  }
  std::vector<std::string> values;
  for (;;) {
    auto row = VTRY(stmt.step());
    if (!row) break;
    // One NULL or non-text value fails the whole call; the values gathered so far are dropped.
    if (stmt.column_type(0) != kSqlText) {
      return std::unexpected(DbError::query("Invalid column type at index 0, name: " + stmt.column_name(0)));
    }
    values.push_back(stmt.column_text(0));
  }
  return values;
}

SqlResult<bool> entity_exists(Connection& conn, std::string_view entity_id) {
  auto stmt = VTRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM entities WHERE entity_id = ?)"));
  VTRY_VOID(stmt.bind(1, entity_id));
  auto row = VTRY(stmt.step());
  return row && stmt.column_int(0) != 0;
}

// An existing row is left untouched, whatever its type, so calling this again for the same id
// changes nothing. A new id "docs/report.pdf" becomes a Data_Source and "alice" a Person.
DbResult<void> ensure_entity(Connection& conn, std::string_view entity_id) {
  auto count = VTRY(query_int(conn, kCountById, entity_id));
  if (count != 0) return {};
  const std::string_view type = has_extension(entity_id) ? "Data_Source" : "Person";
  VTRY_VOID(run(conn,
                "INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES (?, (SELECT "
                "COALESCE(MAX(rowid), 0) + 1 FROM entities), ?, ?)",
                entity_id, type, entity_id));
  return {};
}

// Compares the name with each other row of the type in turn, so the cost grows with the number of
// such rows. Both upserts pass the snapped type, the one that is then written.
DbResult<std::optional<std::string>> similar_entities_of_type(Connection& conn, std::string_view entity_type,
                                                              std::string_view display_name,
                                                              std::string_view entity_id) {
  auto stmt =
      VTRY(prepare_bound(conn, "SELECT entity_id, display_name FROM entities WHERE entity_type = ? AND entity_id != ?",
                         entity_type, entity_id));
  const std::string name = util::to_lower(display_name);
  std::optional<std::string> best;
  double best_score = 0.0;
  for (;;) {
    auto row = VTRY(stmt.step());
    if (!row) break;
    if (stmt.column_type(0) != kSqlText || stmt.column_type(1) != kSqlText) {
      return std::unexpected(DbError::query("Invalid column type in near-duplicate search"));
    }
    const double score = jaro_winkler(name, util::to_lower(stmt.column_text(1)));
    // The strict comparison lets an earlier row keep its place on a tie: scores of 0.92, 0.95 and
    // 0.95 pick the second row.
    if (score >= kNameSimilarityThreshold && (!best || score > best_score)) {
      best = stmt.column_text(0);
      best_score = score;
    }
  }
  return best;
}

DbResult<std::optional<Json>> get_entity(const std::string& db_path, std::string_view entity_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(prepare_bound(
      conn, "SELECT entity_id, entity_type, display_name, metadata FROM entities WHERE entity_id = ?", entity_id));
  auto row = VTRY(stmt.step());
  if (!row) return std::optional<Json>();
  auto entity = VTRY(entity_row_to_json(stmt));
  return std::optional<Json>(std::move(entity));
}

DbResult<Json> upsert_entity(const std::string& db_path, std::string_view entity_id, std::string_view entity_type,
                             std::string_view display_name, const std::optional<Json>& metadata) {
  // Tested before the store is opened, so a refused id causes no read or write.
  if (entity_id == kProfileId) {
    util::console::err("Refusing to overwrite reserved entity id '" + std::string(entity_id) +
                       "' via the generic entity-upsert path — only the dedicated profile sync path may update the "
                       "user profile entity");
    return std::unexpected(DbError::reserved_entity_id(std::string(entity_id)));
  }
  auto normalized = VTRY(normalize_entity_type(entity_type));
  // Declared outside the block because the hook needs the snapped type after the connection has
  // closed.
  std::string type;
  {
    auto conn = VTRY(open_store(db_path));
    auto known = VTRY(query_strings(conn, kKnownTypes));
    type = canonical_label(normalized, known);
    std::optional<std::string> given;
    if (metadata) given = util::dump_json(*metadata);

    auto count = VTRY(query_int(conn, kCountById, entity_id));
    if (count > 0) {
      // Stays empty when the caller sent no metadata, which makes kUpdate keep the stored text.
      std::optional<std::string> merged;
      if (metadata) {
        auto m = VTRY(validate_entity_metadata(stored_metadata(conn, entity_id), *metadata));
        merged = std::move(m);
      }
      VTRY_VOID(run(conn, kUpdate, type, display_name, merged, entity_id));
    } else {
      // The search runs before the insert and just on creates; an update does not look for
      // duplicates or set the flag.
      auto duplicate = VTRY(similar_entities_of_type(conn, type, display_name, entity_id));
      auto written = VTRY(create_metadata(given, duplicate));
      VTRY_VOID(run(conn, kCreate, entity_id, type, display_name, written));
    }
  }
  // After the row is written and this connection closed: the concept file
  // follows the database, and its failure never undoes the write.
  if (auto written = concept_file_writer_hook.call(entity_id, type, display_name, metadata); written && !*written) {
    // An empty outer result means no writer is installed and is passed over; a result that holds
    // an error is logged. The writer was given the metadata as the caller sent it, not the merged
    // form.
    util::console::err("Warning: Failed to write OKF file for " + std::string(entity_id) + ": " + written->error());
  }
  // Read back through a new connection so that the caller sees the merged metadata and any
  // duplicate flag. The row may be gone by then, which is reported as an error.
  auto stored = VTRY(get_entity(db_path, entity_id));
  if (!stored) return std::unexpected(DbError::query("Failed to read entity after upsert"));
  return std::move(*stored);
}

// A refused item is recorded and skipped, but a database error ends the whole call, with the items
// before it already written. Unlike upsert_entity, this does not call the concept file hook.
DbResult<Json> batch_upsert_entities(const std::string& db_path, const std::vector<Json>& items) {
  auto conn = VTRY(open_store(db_path));
  // Read once before the loop, so each item is snapped against the types that stood in the table
  // when the batch began.
  auto known = VTRY(query_strings(conn, kKnownTypes));

  const auto text_field = graph::trimmed_text_field;
  // The key is "entity" with the whole item when no id could be read, and "entity_id" with the id
  // in the later refusals.
  auto error_record = [](const char* key, const Json& value, const char* message) {
    Json record = Json::object();
    record[key] = value;
    record["error"] = message;
    return record;
  };

  std::int64_t created = 0, updated = 0;
  Json errors = Json::array();
  Json records = Json::array();
  for (const Json& item : items) {
    auto id = text_field(item, "entity_id");
    if (!id) {
      errors.push_back(error_record("entity", item, "Missing or empty entity_id"));
      continue;
    }
    auto raw_type = text_field(item, "entity_type");
    if (!raw_type) {
      errors.push_back(error_record("entity_id", *id, "Missing or empty entity_type"));
      continue;
    }
    auto normalized = normalize_entity_type(*raw_type);
    if (!normalized) {
      errors.push_back(error_record("entity_id", *id, "Invalid entity_type"));
      continue;
    }
    const std::string type = canonical_label(*normalized, known);
    auto name = text_field(item, "display_name");
    if (!name) {
      errors.push_back(error_record("entity_id", *id, "Missing or empty display_name"));
      continue;
    }
    std::optional<Json> metadata;
    // A missing key leaves metadata unset, which is allowed. An explicit null is a value, so it is
    // refused below as a non-object.
    if (auto it = item.find("metadata"); it != item.end()) metadata = *it;
    // Reported for this item alone: the items before it are written, and a
    // failure of the whole call would hide that.
    if (metadata && !metadata->is_object()) {
      errors.push_back(error_record("entity_id", *id, "metadata must be a JSON object"));
      continue;
    }

    // Counted afresh for each item, so an id that comes twice in one batch is created by the first
    // item and updated by the second, giving two records.
    auto count = VTRY(query_int(conn, kCountById, *id));
    Json record = Json::object();
    record["entity_id"] = *id;
    if (count > 0) {
      std::optional<std::string> merged;
      if (metadata) {
        auto m = validate_entity_metadata(stored_metadata(conn, *id), *metadata);
        if (!m) {
          // Reported for this item alone: the items before it are written,
          // and a failure of the whole call would hide that.
          errors.push_back(error_record("entity_id", *id, "metadata must be a JSON object"));
          continue;
        }
        merged = std::move(*m);
      }
      VTRY_VOID(run(conn, kUpdate, type, *name, merged, *id));
      ++updated;
      record["status"] = "updated";
    } else {
      auto duplicate = VTRY(similar_entities_of_type(conn, type, *name, *id));
      std::optional<std::string> given;
      if (metadata) given = util::dump_json(*metadata);
      auto written = VTRY(create_metadata(given, duplicate));
      VTRY_VOID(run(conn, kCreate, *id, type, *name, written));
      ++created;
      record["status"] = "created";
      // Repeats in the reply the flag that create_metadata put into the stored metadata, so the
      // caller need not read the row again.
      if (duplicate) record["possible_duplicate_of"] = *duplicate;
    }
    // Refused items have left the loop body by now, so the number of records equals created plus
    // updated.
    records.push_back(std::move(record));
  }
  Json result = Json::object();
  result["created"] = created;
  result["updated"] = updated;
  result["errors"] = std::move(errors);
  result["entities"] = std::move(records);
  return result;
}

}  // namespace db
