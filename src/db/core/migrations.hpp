#pragma once
// Upgrades of databases made by older versions. Every step runs at every start
// and either finds nothing to do or does its work once. Column additions and
// drops ignore failures; data upgrades test for the old form first.
#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db {

void migrate_file_cache_status(Connection& conn);
DbResult<void> migrate_entity_type_check(Connection& conn);
DbResult<void> migrate_profile_entity_id(Connection& conn);
void migrate_access_scope_last_seen(Connection& conn);
DbResult<void> cleanup_legacy_data_sources(Connection& conn);
DbResult<void> migrate_canonical_paths(Connection& conn);
void migrate_task_calendar_columns(Connection& conn);
void migrate_task_claim_columns(Connection& conn);
void migrate_access_scope_auto_granted(Connection& conn);
void migrate_paired_device_addresses(Connection& conn);
void migrate_paired_device_last_synced(Connection& conn);
void migrate_sync_manifest_file_identity(Connection& conn);
void drop_legacy_account_tables(Connection& conn);
void drop_access_requests_table(Connection& conn);

// Creates the entity name index and its triggers, and rebuilds the index when
// it holds fewer entries than there are entities (an external-content index
// that misses rows would be corrupted by the next delete of such a row).
DbResult<void> ensure_entities_fts(Connection& conn);

}  // namespace db
