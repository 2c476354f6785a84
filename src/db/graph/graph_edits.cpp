/*
 * Folds one entity into another, or removes one together with its triples and chunk rows. Both
 * operations trim their ids, open the store and, when they are going to write, begin an immediate
 * transaction before the first look-up, so the reported counts match the rows they change. The
 * commit is the last database step, and a return before it commits nothing. An empty id is a
 * DbError, while a missing entity is an ordinary JSON answer with its own "status".
 */
#include "db/graph/graph_edits.hpp"

#include "db/graph/graph_support.hpp"
#include "util/text.hpp"

namespace db {

using util::Json;

namespace {

constexpr std::string_view kCountEntity = "SELECT COUNT(*) FROM entities WHERE entity_id = ?";
// Both places share the one bound value ?1, and a triple with the entity at both ends counts once.
constexpr std::string_view kCountTriplesOf =
    "SELECT COUNT(*) FROM knowledge_graph WHERE subject_id = ?1 OR object_id = ?1";

// Travels as a successful DbResult, so callers must look at "status" to notice the refusal.
Json error_object(std::string message) {
  Json out = Json::object();
  out["status"] = "error";
  out["message"] = std::move(message);
  return out;
}

// Immediate takes SQLite's write lock at the start; a deferred transaction would leave room for
// another writer between the counts and the first change.
DbResult<Transaction> begin_immediate(Connection& conn) {
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  return tx;
}

}  // namespace

// With (A, knows, C) and (B, knows, C), merging A into B makes both read (B, knows, C). The row
// with the higher rowid then goes, and relationships_migrated is 1.
DbResult<Json> merge_entities(const std::string& db_path, std::string_view source_id, std::string_view target_id) {
  const std::string source(util::trim(source_id));
  const std::string target(util::trim(target_id));
  if (source.empty() || target.empty()) {
    return std::unexpected(DbError::query("source_entity_id and target_entity_id are required"));
  }
  // A refusal the agent reads as an answer, like a missing entity.
  if (source == target) return error_object("source and target cannot be the same entity");
  auto conn = VTRY(open_store(db_path));
  // One transaction from the look-ups on: a refused step (the source still
  // named by chunk rows or timeline events) leaves every triple as it was.
  auto tx = VTRY(begin_immediate(conn));

  auto source_count = VTRY(query_int(conn, kCountEntity, source));
  auto target_count = VTRY(query_int(conn, kCountEntity, target));
  if (source_count == 0) return error_object("Source entity '" + source + "' not found");
  if (target_count == 0) return error_object("Target entity '" + target + "' not found");

  // Has to be counted before the updates, since afterwards no triple names the source. Triples
  // later dropped as duplicates are included.
  auto migrated = VTRY(query_int(conn, kCountTriplesOf, source));
  // One update per end, so a triple with the source at both ends is moved completely. The target
  // is bound first, as the new value.
  for (const std::string_view sql :
       {std::string_view("UPDATE knowledge_graph SET subject_id = ? WHERE subject_id = ?"),
        std::string_view("UPDATE knowledge_graph SET object_id = ? WHERE object_id = ?")}) {
    VTRY_VOID(run(conn, sql, target, source));
  }
  // Runs after both updates, because only then do re-pointed triples equal the ones they
  // duplicate.
  VTRY_VOID(run(conn,
                "DELETE FROM knowledge_graph WHERE rowid NOT IN (SELECT MIN(rowid) FROM knowledge_graph "
                "GROUP BY subject_id, predicate, object_id)"));
  VTRY_VOID(run(conn, "DELETE FROM entities WHERE entity_id = ?", source));
  // A flag that named the source as a likely duplicate named what is now gone.
  VTRY_VOID(run(conn,
                "UPDATE entities SET metadata = json_remove(metadata, '$.possible_duplicate_of') WHERE CASE WHEN "
                "json_valid(metadata) THEN json_extract(metadata, '$.possible_duplicate_of') END = ?",
                source));
  VTRY_VOID(tx.commit());

  Json out = Json::object();
  out["status"] = "merged";
  out["source_entity_id"] = source;
  out["target_entity_id"] = target;
  out["relationships_migrated"] = migrated;
  return out;
}

DbResult<Json> delete_entity(const std::string& db_path, std::string_view entity_id, bool dry_run) {
  const std::string id(util::trim(entity_id));
  if (id.empty()) return std::unexpected(DbError::query("entity_id cannot be empty"));
  auto conn = VTRY(open_store(db_path));
  // Stays empty in a dry run, so it may be dereferenced only on the deleting branch.
  std::optional<Transaction> tx;
  if (!dry_run) {
    // Counts and deletions in one transaction, so the figures are the rows
    // removed and a refused entity deletion keeps its triples and chunks.
    auto begun = VTRY(begin_immediate(conn));
    tx.emplace(std::move(begun));
  }

  auto stmt = VTRY(prepare_bound(conn, "SELECT entity_type, display_name FROM entities WHERE entity_id = ?", id));
  auto row = VTRY(stmt.step());
  if (!row) {
    Json out = Json::object();
    out["status"] = "not_found";
    out["entity_id"] = id;
    out["message"] = "Entity not found";
    return out;
  }
  const std::string type = stmt.column_text(0);
  const std::string name = stmt.column_text(1);
  // Lets go of the SELECT before the deletions; type and name were copied out above.
  stmt = Statement();

  // Both figures are taken before anything is deleted, which lets a dry run share this code.
  auto relationships = VTRY(query_int(conn, kCountTriplesOf, id));
  auto chunks = VTRY(query_int(conn, "SELECT COUNT(*) FROM embeddings WHERE source_file = ?", id));

  Json out = Json::object();
  if (dry_run) {
    out["status"] = "would_delete";
    out["dry_run"] = true;
  } else {
    // Triples go before the entity they name, so they cannot hold it back through a foreign key.
    for (const std::string_view sql : {std::string_view("DELETE FROM knowledge_graph WHERE subject_id = ?1 OR "
                                                        "object_id = ?1"),
                                       std::string_view("DELETE FROM embeddings WHERE source_file = ?"),
                                       std::string_view("DELETE FROM entities WHERE entity_id = ?")}) {
      VTRY_VOID(run(conn, sql, id));
    }
    VTRY_VOID(tx->commit());
    out["status"] = "deleted";
  }
  out["entity_id"] = id;
  out["entity_type"] = type;
  out["display_name"] = name;
  out["relationships_removed"] = relationships;
  out["embeddings_removed"] = chunks;
  return out;
}

}  // namespace db
