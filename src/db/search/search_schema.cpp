#include "db/search/search_schema.hpp"

#include "db/search/fts_backfill.hpp"
#include "util/expected.hpp"

namespace db {

namespace {

DbResult<void> create(Connection& conn) {
  VTRY_VOID(exec_schema(conn, "embeddings FTS5 setup", ddl::kEmbeddingsFts));
  VTRY_VOID(backfill_fts_index(conn));
  return {};
}

}  // namespace

const SchemaPart kSearchSchema{"search", create, nullptr};

}  // namespace db
