#include "db/search/search_schema.hpp"

#include "db/search/fts_backfill.hpp"
#include "db/search/vector_index.hpp"
#include "util/expected.hpp"

namespace db {

namespace {

DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "embeddings FTS5 setup", ddl::kEmbeddingsFts));
  VTRY_VOID(backfill_fts_index(conn));
  // Here rather than at the first search: a search beside a writer would
  // otherwise change the schema under that writer's statements.
  return vector_index::put_change_counters_in_place(conn);
}

}  // namespace

const SchemaPart kSearchSchema{"search", create, nullptr};

}  // namespace db
