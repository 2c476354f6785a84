#include "db/files/chunks.hpp"

#include <map>

#include "db/core/store_support.hpp"
#include "db/files/file_inventory.hpp"
#include "util/paths.hpp"

namespace db {

namespace {

SqlResult<void> bind_group(Statement& stmt, const std::vector<std::string>& group) {
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (auto rc = stmt.bind(static_cast<int>(i + 1), group[i]); !rc) return rc;
  }
  return {};
}

DbResult<std::uint64_t> group_count(Connection& conn, const std::vector<std::string>& group) {
  auto stmt =
      VTRY(conn.prepare("SELECT COUNT(*) FROM embeddings WHERE source_file IN (" + placeholders(group.size()) + ")"));
  VTRY_VOID(bind_group(stmt, group));
  VTRY(stmt.step());
  return static_cast<std::uint64_t>(stmt.column_int(0));
}

DbResult<std::string> required_text(const Statement& stmt, int col) {
  if (stmt.is_null(col)) return std::unexpected(DbError::query("Invalid column type Null at index: " + std::to_string(col)));
  return stmt.column_text(col);
}

}  // namespace

DbResult<bool> count_chunks_for_file(const std::string& db_path, std::string_view file_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt =
      VTRY(conn.prepare("SELECT COUNT(*) FROM embeddings WHERE source_file IS NOT NULL AND (source_file = ?1 OR "
                        "REPLACE(source_file, '\\', '/') = ?1)"));
  VTRY_VOID(stmt.bind(1, util::normalize_path(file_path)));
  VTRY(stmt.step());
  return stmt.column_int(0) > 0;
}

DbResult<ChunkPage> chunks_for_files(const std::string& db_path, std::string_view name, std::uint64_t offset,
                                     std::uint64_t limit) {
  auto conn = VTRY(open_store(db_path));
  const auto groups = VTRY(find_source_files_like(conn, name));
  if (groups.empty()) return ChunkPage{};
  const auto group = VTRY(narrow_source_file_groups(groups, name));
  ChunkPage page;
  page.total = VTRY(group_count(conn, group.variants));
  auto stmt =
      VTRY(conn.prepare("SELECT chunk_id, content, source_file, created_at FROM embeddings WHERE source_file IN (" +
                        placeholders(group.variants.size()) + ") ORDER BY rowid ASC LIMIT ? OFFSET ?"));
  VTRY_VOID(bind_group(stmt, group.variants));
  const int next = static_cast<int>(group.variants.size()) + 1;
  // The engine's integers are signed; larger limits mean "all".
  auto clamp = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  VTRY_VOID(stmt.bind(next, clamp(limit)));
  VTRY_VOID(stmt.bind(next + 1, clamp(offset)));
  while (VTRY(stmt.step())) {
    util::Json chunk = util::Json::object();
    for (int col = 0; col < 4; ++col) {
      chunk[stmt.column_name(col)] = VTRY(required_text(stmt, col));
    }
    page.chunks.push_back(std::move(chunk));
  }
  return page;
}

DbResult<std::optional<ChunkLocation>> chunk_position(Connection& conn, const std::vector<std::string>& group,
                                                      std::string_view chunk_id) {
  if (group.empty()) return std::optional<ChunkLocation>{};
  auto row = VTRY(conn.prepare("SELECT rowid FROM embeddings WHERE source_file IN (" + placeholders(group.size()) +
                               ") AND chunk_id = ?"));
  VTRY_VOID(bind_group(row, group));
  VTRY_VOID(row.bind(static_cast<int>(group.size()) + 1, std::string(chunk_id)));
  if (!VTRY(row.step())) return std::optional<ChunkLocation>{};
  const std::int64_t rowid = row.column_int(0);
  ChunkLocation location;
  location.total = VTRY(group_count(conn, group));
  auto before = VTRY(conn.prepare("SELECT COUNT(*) FROM embeddings WHERE source_file IN (" +
                                  placeholders(group.size()) + ") AND rowid < ?"));
  VTRY_VOID(bind_group(before, group));
  VTRY_VOID(before.bind(static_cast<int>(group.size()) + 1, rowid));
  VTRY(before.step());
  location.position = static_cast<std::uint64_t>(before.column_int(0));
  return std::optional<ChunkLocation>(location);
}

DbResult<ChunkWindow> chunks_around(const std::string& db_path, std::string_view name, std::string_view chunk_id,
                                    std::uint64_t before, std::uint64_t after) {
  std::optional<ChunkLocation> location;
  {
    auto conn = VTRY(open_store(db_path));
    const auto group = VTRY(source_files_for_name(conn, name));
    if (group.empty()) return ChunkWindow{};
    location = VTRY(chunk_position(conn, group, chunk_id));
  }
  if (!location) {
    return std::unexpected(DbError::query("chunk '" + std::string(chunk_id) + "' is not part of '" +
                                          std::string(name) +
                                          "'; use the chunk_id and source from the same search result"));
  }
  const std::uint64_t start = location->position >= before ? location->position - before : 0;
  const std::uint64_t limit = (location->position - start) + after + 1;
  auto page = VTRY(chunks_for_files(db_path, name, start, limit));
  return ChunkWindow{std::move(page.chunks), page.total, start, location->position};
}

std::unordered_map<std::string, ChunkLocation> locate_chunks(const std::string& db_path,
                                                             const std::vector<std::string>& chunk_ids) {
  std::unordered_map<std::string, ChunkLocation> located;
  auto conn = open_connection(db_path);
  if (!conn) return located;
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& id : chunk_ids) {
    auto stmt = conn->prepare("SELECT source_file FROM embeddings WHERE chunk_id = ?");
    if (!stmt || !stmt->bind(1, id)) continue;
    auto row = stmt->step();
    if (!row || !*row) continue;
    auto source = stmt->column_optional_text(0);
    if (!source) continue;
    auto it = groups.find(*source);
    if (it == groups.end()) {
      // A stored path in its canonical form is a group by itself: the schema
      // step brings every stored path to that form, and no other canonical
      // text normalises to the same key. Only other spellings need the
      // look-up by name, which scans every stored path.
      if (util::normalize_path(*source) == *source) {
        it = groups.emplace(*source, std::vector<std::string>{*source}).first;
      } else {
        auto group = source_files_for_name(*conn, *source);
        it = groups.emplace(*source, group ? std::move(*group) : std::vector<std::string>{*source}).first;
      }
    }
    auto location = chunk_position(*conn, it->second, id);
    if (location && *location) located.emplace(id, **location);
  }
  return located;
}

DbResult<std::optional<std::string>> source_file_of_chunk(const std::string& db_path, std::string_view chunk_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT source_file FROM embeddings WHERE chunk_id = ?"));
  VTRY_VOID(stmt.bind(1, std::string(chunk_id)));
  if (!VTRY(stmt.step())) return std::optional<std::string>{};
  return stmt.column_optional_text(0);
}

}  // namespace db
