#include "db/sync_store/agreed_hashes.hpp"

#include "db/core/store_support.hpp"

namespace db {

DbResult<std::unordered_map<std::string, std::string>> list_agreed_hashes(const std::string& db_path,
                                                                          const std::string& device_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(prepare_bound(
      conn, "SELECT relative_path, content_hash FROM sync_agreed_hashes WHERE device_id = ?", device_id));
  std::unordered_map<std::string, std::string> agreed;
  while (VTRY(stmt.step())) agreed.emplace(stmt.column_text(0), stmt.column_text(1));
  return agreed;
}

DbResult<std::unordered_map<std::string, std::string>> list_agreed_hashes(const std::string& db_path,
                                                                          const std::string& device_id,
                                                                          const std::vector<std::string>& paths) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "SELECT content_hash FROM sync_agreed_hashes WHERE device_id = ? AND relative_path = ?"));
  std::unordered_map<std::string, std::string> agreed;
  for (const auto& path : paths) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind_all(device_id, path));
    if (VTRY(stmt.step())) agreed.emplace(path, stmt.column_text(0));
  }
  return agreed;
}

DbResult<void> record_agreed_hashes(const std::string& db_path, const std::string& device_id,
                                    const std::vector<std::pair<std::string, std::string>>& agreed) {
  if (agreed.empty()) return {};
  auto conn = VTRY(open_store(db_path));
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  auto stmt = VTRY(conn.prepare(
      "INSERT INTO sync_agreed_hashes (device_id, relative_path, content_hash) VALUES (?, ?, ?) "
      "ON CONFLICT(device_id, relative_path) DO UPDATE SET content_hash = excluded.content_hash"));
  for (const auto& [path, hash] : agreed) {
    VTRY_VOID(stmt.reset());
    VTRY_VOID(stmt.bind_all(device_id, path, hash));
    VTRY_VOID(stmt.run());
  }
  VTRY_VOID(tx.commit());
  return {};
}

}  // namespace db
