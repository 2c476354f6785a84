/*
 * Reads and writes the last version that this device and a paired one agreed on for each path, and
 * reads the contents a path has held locally. The bulk read loads a device's whole record, while
 * the overload with paths looks up just those, and the write replaces earlier versions in one
 * transaction.
 */
#include "db/sync_store/agreed_hashes.hpp"

#include "db/core/store_support.hpp"

namespace db {

DbResult<std::unordered_map<std::string, AgreedVersion>> list_agreed_hashes(const std::string& db_path,
                                                                            const std::string& device_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(prepare_bound(
      conn, "SELECT relative_path, content_hash, deleted FROM sync_agreed_hashes WHERE device_id = ?", device_id));
  std::unordered_map<std::string, AgreedVersion> agreed;
  while (VTRY(stmt.step()))
    agreed.emplace(stmt.column_text(0), AgreedVersion{stmt.column_text(1), stmt.column_int(2) != 0});
  return agreed;
}

DbResult<std::unordered_map<std::string, AgreedVersion>> list_agreed_hashes(const std::string& db_path,
                                                                            const std::string& device_id,
                                                                            const std::vector<std::string>& paths) {
  auto conn = VTRY(open_store(db_path));
  // One prepared statement serves all paths. A path listed twice is looked up twice, but emplace
  // keeps its first entry.
  auto stmt = VTRY(conn.prepare(
      "SELECT content_hash, deleted FROM sync_agreed_hashes WHERE device_id = ? AND relative_path = ?"));
  std::unordered_map<std::string, AgreedVersion> agreed;
  for (const auto& path : paths) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before the bind.
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind_all(device_id, path));
    if (VTRY(stmt.step())) agreed.emplace(path, AgreedVersion{stmt.column_text(0), stmt.column_int(1) != 0});
  }
  return agreed;
}

DbResult<void> record_agreed_hashes(const std::string& db_path, const std::string& device_id,
                                    const std::vector<std::pair<std::string, AgreedVersion>>& agreed) {
  // Returns before opening the store, so an empty batch takes no write lock.
  if (agreed.empty()) return {};
  auto conn = VTRY(open_store(db_path));
  // Immediate takes the write lock up front, so a competing writer shows up here and not halfway
  // through the batch.
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  auto stmt = VTRY(conn.prepare(
      "INSERT INTO sync_agreed_hashes (device_id, relative_path, content_hash, deleted) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(device_id, relative_path) DO UPDATE SET content_hash = excluded.content_hash, "
      "deleted = excluded.deleted"));
  // A path that appears twice ends with its later version, because the second insert hits the
  // conflict clause.
  for (const auto& [path, version] : agreed) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind_all(device_id, path, version.content_hash, static_cast<std::int64_t>(version.deleted)));
    VTRY_VOID(stmt.run());
  }
  VTRY_VOID(tx.commit());
  return {};
}

DbResult<std::unordered_map<std::string, std::int64_t>> list_held_hashes(const std::string& db_path,
                                                                         const std::string& relative_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(prepare_bound(conn, "SELECT content_hash, seq FROM sync_held_hashes WHERE relative_path = ?",
                                 relative_path));
  std::unordered_map<std::string, std::int64_t> held;
  while (VTRY(stmt.step())) held.emplace(stmt.column_text(0), stmt.column_int(1));
  return held;
}

}  // namespace db
