/*
 * Brings a database to the current schema and remembers which ones this process has opened.
 * init_database wraps open_database, which runs init_schema over kSchemaParts in their listed
 * order, records the path and then fills in graph links. The set of opened paths is shared by the
 * whole process, so it is read and changed only under opened_mutex.
 */
#include "db/schema.hpp"

#include <array>
#include <set>

#include "db/agents/agents_schema.hpp"
#include "db/core/crypto.hpp"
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
#include "util/mutex.hpp"

namespace db {

namespace {

// The graph first (its profile row is what the chunks and relations of old
// databases are moved onto), the chunks before their keyword index.
constexpr std::array<const SchemaPart*, 9> kSchemaParts = {
    &kGraphSchema,     &kFilesSchema, &kProvenanceSchema, &kSearchSchema,   &kAgentsSchema,
    &kTasksSchema,     &kSyncStoreSchema, &kFactsSchema,  &kPostingsSchema,
};

// A function-local static is created on first use, so the mutex is ready even for a call made
// while other globals are still being set up.
util::Mutex& opened_mutex() {
  static util::Mutex mutex;
  return mutex;
}

// The databases open_database opened in this process.
std::set<std::string>& opened_paths() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

DbResult<void> init_schema(const std::string& db_path) {
  VTRY_VOID(apply_schema_parts(db_path, kSchemaParts));
  util::console::out("Task and Outcome Linking tables initialized");
  return {};
}

// Leftovers go first, before the schema run opens the file. The path is recorded only after the
// schema run succeeded, so a failed start leaves database_initialized false.
DbResult<void> open_database(const std::string& db_path) {
  crypto::remove_restore_leftovers(db_path);
  VTRY_VOID(init_schema(db_path));
  {
    util::MutexLock lock(opened_mutex());
    opened_paths().insert(db_path);
  }
  util::console::out("Database initialized successfully");
  // A failed backfill is only reported: the tables are ready by then, and the database counts as
  // opened.
  if (auto linked = backfill_attended_links(db_path); !linked) {
    util::console::err("Graph backfill on init failed: " + fmt_db_error_redacted(linked.error()));
  }
  return {};
}

namespace {

constexpr std::string_view kInitFailure = "Failed to initialize database: ";

}  // namespace

std::expected<void, std::string> init_database(const std::string& db_path) {
  if (auto opened = open_database(db_path); !opened) {
    return std::unexpected(std::string(kInitFailure) + fmt_db_error_redacted(opened.error()));
  }
  return {};
}

std::string init_failure_text(const DbError& error) { return std::string(kInitFailure) + db_error_message(error); }

// Paths are compared as plain text, so ask with the same spelling that was given to open_database.
bool database_initialized(const std::string& db_path) {
  util::MutexLock lock(opened_mutex());
  return opened_paths().contains(db_path);
}

}  // namespace db
