#include "db/schema.hpp"

#include <array>

#include "db/agents/agents_schema.hpp"
#include "db/core/schema_parts.hpp"
#include "db/facts/facts_schema.hpp"
#include "db/files/files_schema.hpp"
#include "db/graph/graph_links.hpp"
#include "db/graph/graph_schema.hpp"
#include "db/postings/postings_schema.hpp"
#include "db/provenance/provenance_schema.hpp"
#include "db/search/search_schema.hpp"
#include "db/sync_store/sync_store_schema.hpp"
#include "db/tasks/tasks_schema.hpp"
#include "util/console.hpp"
#include "util/expected.hpp"

namespace db {

namespace {

// The graph first (its profile row is what the chunks and relations of old
// databases are moved onto), the chunks before their keyword index.
constexpr std::array<const SchemaPart*, 9> kSchemaParts = {
    &kGraphSchema,     &kFilesSchema, &kProvenanceSchema, &kSearchSchema,   &kAgentsSchema,
    &kTasksSchema,     &kSyncStoreSchema, &kFactsSchema,  &kPostingsSchema,
};

}  // namespace

DbResult<void> init_schema(const std::string& db_path) {
  VTRY_VOID(apply_schema_parts(db_path, kSchemaParts));
  util::console::out("Task and Outcome Linking tables initialized");
  return {};
}

std::expected<void, std::string> init_database(const std::string& db_path) {
  if (auto rc = init_schema(db_path); !rc) {
    return std::unexpected("Failed to initialize database: " + fmt_db_error_redacted(rc.error()));
  }
  util::console::out("Database initialized successfully");
  if (auto linked = backfill_attended_links(db_path); !linked) {
    util::console::err("Graph backfill on init failed: " + fmt_db_error_redacted(linked.error()));
  }
  return {};
}

}  // namespace db
