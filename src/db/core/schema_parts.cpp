/*
 * Runs the schema parts in two passes over one connection, stopping at the first error. No
 * transaction spans the passes, so what earlier parts committed stays after a failure and the next
 * start goes over it again.
 */
#include "db/core/schema_parts.hpp"

#include "db/core/connection.hpp"
#include "db/core/crypto.hpp"
#include "util/expected.hpp"

namespace db {

DbResult<void> exec_schema(Connection& conn, std::string_view context, std::string_view sql) {
  if (auto rc = conn.exec(sql); !rc) {
    return std::unexpected(context.empty() ? DbError::schema(rc.error().message)
                                           : DbError::schema(context, rc.error()));
  }
  return {};
}

void run_ignoring_failures(Connection& conn, std::initializer_list<std::string_view> statements) {
  // Each string is its own exec, so a failure does not stop the later strings, but it does skip
  // the rest of its own string.
  for (auto sql : statements) (void)conn.exec(sql);
}

DbResult<void> apply_schema_parts(const std::string& db_path, std::span<const SchemaPart* const> parts) {
  if (auto rc = crypto::migrate_plaintext_to_encrypted(db_path); !rc) {
    return std::unexpected(DbError::schema("plaintext DB encryption migration failed: " + rc.error().message));
  }
  auto opened = open_connection(db_path);
  if (!opened) return std::unexpected(DbError::connection("Cannot open " + db_path + ": " + opened.error().message));
  GatedConnection& conn = *opened;

  // SQLite keeps this setting per connection and ignores it inside a transaction, so it comes
  // before any part runs.
  if (auto rc = conn.exec("PRAGMA foreign_keys = ON"); !rc) return std::unexpected(DbError::schema(rc.error().message));
  for (const SchemaPart* part : parts) {
    if (part->create) VTRY_VOID(part->create(conn));
  }
  for (const SchemaPart* part : parts) {
    if (part->upgrade) VTRY_VOID(part->upgrade(conn));
  }
  return {};
}

}  // namespace db
