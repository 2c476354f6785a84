/*
 * Reads the stored chunks of a file in pages and works out where a chunk stands among its file's
 * chunks. One file may be stored under several spellings of its path, so a name is first resolved
 * to a group of stored paths, and counts, pages and positions are taken over that group in rowid
 * order. Positions start at 0 and equal the number of chunks in the group with a smaller rowid,
 * which makes them usable as page offsets. Steps that combine a position with a page or a count
 * need one snapshot, or a write in between could shift them.
 */
#include "db/files/chunks.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "db/core/store_support.hpp"
#include "db/files/file_inventory.hpp"
#include "db/search/chunk_rows.hpp"
#include "db/search/vector_index.hpp"
#include "util/paths.hpp"

namespace db {

namespace {

// Fills parameters 1 to n with the group, so statements using it must put the IN list first and
// number their other parameters from n + 1.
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
  // COUNT returns one row even when nothing matches, so only a failure needs handling.
  VTRY(stmt.step());
  return static_cast<std::uint64_t>(stmt.column_int(0));
}

// A NULL becomes an error, so one chunk with a NULL among the selected columns fails the whole
// page instead of showing up as empty text.
DbResult<std::string> required_text(const Statement& stmt, int col) {
  if (stmt.is_null(col)) return std::unexpected(DbError::query("Invalid column type Null at index: " + std::to_string(col)));
  return stmt.column_text(col);
}

}  // namespace

// Despite the name, the answer is whether at least one chunk exists. Both sides are brought to a
// common form: if the argument normalises to docs/a.md, a stored docs\a.md matches too.
DbResult<bool> count_chunks_for_file(const std::string& db_path, std::string_view file_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt =
      VTRY(conn.prepare("SELECT COUNT(*) FROM embeddings WHERE source_file IS NOT NULL AND (source_file = ?1 OR "
                        "REPLACE(source_file, '\\', '/') = ?1)"));
  VTRY_VOID(stmt.bind(1, util::normalize_path(file_path)));
  VTRY(stmt.step());
  return stmt.column_int(0) > 0;
}

namespace {

DbResult<ChunkPage> page_of(Connection& conn, std::string_view name, std::uint64_t offset, std::uint64_t limit) {
  const auto groups = VTRY(find_source_files_like(conn, name));
  // An unknown name is an empty page with total 0, not an error.
  if (groups.empty()) return ChunkPage{};
  const auto group = VTRY(narrow_source_file_groups(groups, name));
  ChunkPage page;
  // The total covers the whole group, not just this page, so a reader can tell whether more chunks
  // follow.
  page.total = VTRY(group_count(conn, group.variants));
  auto stmt =
      VTRY(conn.prepare("SELECT chunk_id, content, source_file, created_at FROM embeddings WHERE source_file IN (" +
                        placeholders(group.variants.size()) + ") ORDER BY rowid ASC LIMIT ? OFFSET ?"));
  VTRY_VOID(bind_group(stmt, group.variants));
  // With 2 stored paths the group takes parameters 1 and 2, the limit 3 and the offset 4.
  const int next = static_cast<int>(group.variants.size()) + 1;
  // The engine's integers are signed; larger limits mean "all".
  auto clamp = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  // Without the clamp, a huge unsigned value would turn negative. SQLite reads a negative offset
  // as 0, so an offset far past the end would return the first page instead of an empty one.
  VTRY_VOID(stmt.bind(next, clamp(limit)));
  VTRY_VOID(stmt.bind(next + 1, clamp(offset)));
  while (VTRY(stmt.step())) {
    util::Json chunk = util::Json::object();
    // The JSON keys are the column names from the SELECT, so renaming a column there changes the
    // output.
    for (int col = 0; col < 4; ++col) {
      chunk[stmt.column_name(col)] = VTRY(required_text(stmt, col));
    }
    page.chunks.push_back(std::move(chunk));
  }
  return page;
}

}  // namespace

DbResult<ChunkPage> chunks_for_files(const std::string& db_path, std::string_view name, std::uint64_t offset,
                                     std::uint64_t limit) {
  auto conn = VTRY(open_store(db_path));
  return page_of(conn, name, offset, limit);
}

namespace {

// The statements that place chunks within one group of stored paths, made
// once per group: a page of results holds several chunks of the same file.
struct GroupPlacer {
  std::vector<std::string> group;
  // Finds the rowid of a chunk id, but only within the group.
  Statement row;
  // Counts the group's rows below that rowid, which is the position.
  Statement before;
  std::optional<std::uint64_t> total;  // counted at the first chunk found
};

DbResult<GroupPlacer> placer_for(Connection& conn, std::vector<std::string> group) {
  GroupPlacer p;
  p.row = VTRY(conn.prepare("SELECT rowid FROM embeddings WHERE source_file IN (" + placeholders(group.size()) +
                            ") AND chunk_id = ?"));
  p.before = VTRY(conn.prepare("SELECT COUNT(*) FROM embeddings WHERE source_file IN (" +
                               placeholders(group.size()) + ") AND rowid < ?"));
  // Moved last, because both statements above still need the group's size.
  p.group = std::move(group);
  return p;
}

DbResult<std::optional<ChunkLocation>> place(Connection& conn, GroupPlacer& p, std::string_view chunk_id) {
  const int last = static_cast<int>(p.group.size()) + 1;
  // A reset clears the bindings too: the group is bound again each time.
  VTRY_VOID(p.row.reset());
  VTRY_VOID(bind_group(p.row, p.group));
  VTRY_VOID(p.row.bind(last, std::string(chunk_id)));
  // An id that is not in the group gives an empty result, which callers tell apart from a failed
  // query.
  if (!VTRY(p.row.step())) return std::optional<ChunkLocation>{};
  const std::int64_t rowid = p.row.column_int(0);
  // Counted once and reused for later chunks, so a placer must not be kept beyond the snapshot it
  // was made in.
  if (!p.total) p.total = VTRY(group_count(conn, p.group));
  ChunkLocation location;
  location.total = *p.total;
  VTRY_VOID(p.before.reset());
  VTRY_VOID(bind_group(p.before, p.group));
  // Strictly smaller rowids are counted: if the group has rowids 4, 9 and 12, the chunk at 9 gets
  // position 1 of 3.
  VTRY_VOID(p.before.bind(last, rowid));
  VTRY(p.before.step());
  location.position = static_cast<std::uint64_t>(p.before.column_int(0));
  return std::optional<ChunkLocation>(location);
}

DbResult<std::optional<ChunkLocation>> chunk_position(Connection& conn, const std::vector<std::string>& group,
                                                      std::string_view chunk_id) {
  if (group.empty()) return std::optional<ChunkLocation>{};
  auto placer = VTRY(placer_for(conn, group));
  return place(conn, placer, chunk_id);
}

}  // namespace

DbResult<ChunkWindow> chunks_around(const std::string& db_path, std::string_view name, std::string_view chunk_id,
                                    std::uint64_t before, std::uint64_t after) {
  auto conn = VTRY(open_store(db_path));
  // One snapshot for the chunk's place and the page around it: a write
  // between the two would mark another chunk as the one asked for.
  auto snapshot = VTRY(Transaction::begin(conn));
  const auto group = VTRY(source_files_for_name(conn, name));
  // An unknown file gives an empty window, while a known file without this chunk is an error
  // below.
  if (group.empty()) return ChunkWindow{};
  const auto location = VTRY(chunk_position(conn, group, chunk_id));
  if (!location) {
    return std::unexpected(DbError::query("chunk '" + std::string(chunk_id) + "' is not part of '" +
                                          std::string(name) +
                                          "'; use the chunk_id and source from the same search result"));
  }
  // The test keeps the unsigned subtraction from wrapping near the start of the file. Position 10
  // with 3 before and 3 after gives start 7 and limit 7; position 2 with 5 before and 3 after
  // gives start 0 and limit 6.
  const std::uint64_t start = location->position >= before ? location->position - before : 0;
  const std::uint64_t limit = (location->position - start) + after + 1;
  // The page resolves the name again, so this look-up and source_files_for_name must settle on the
  // same stored paths for the position to point into the page.
  auto page = VTRY(page_of(conn, name, start, limit));
  (void)snapshot.commit();
  return ChunkWindow{std::move(page.chunks), page.total, start, location->position};
}

namespace {

using Spellings = std::vector<std::pair<std::string, std::string>>;  // chunk, stored path

// A stored path in its canonical form is a group by itself: the schema step
// brings every stored path to that form, and no other canonical text
// normalises to the same key. Other spellings are left in `other_spellings`.
// The rows and their files' lists come from memory where they are held.
bool place_from_rows(Connection& conn, ChunkRows& rows, const std::vector<std::string>& chunk_ids,
                     std::unordered_map<std::string, ChunkLocation>& located, Spellings& other_spellings) {
  // False means the rows could not be had, and the caller falls back to the statement. Both
  // outputs may be partly filled by then.
  auto found = rows.by_chunk_id(conn, chunk_ids);
  if (!found) return false;
  std::vector<ChunkRowRef> canonical;
  std::vector<std::string> paths;
  for (const auto& row : *found) {
    // Ids without a row, or whose row has no stored path, are left out of the result.
    if (!row || !row->source_file) continue;
    const std::string& source = *row->source_file;
    if (util::normalize_path(source) != source) {
      other_spellings.emplace_back(row->chunk_id, source);
      continue;
    }
    canonical.push_back(row);
    paths.push_back(source);
  }
  // The lists come back in the order of the paths, so index k links a chunk to its file's rowids.
  const auto lists = rows.rows_of_files(conn, paths);
  if (!lists) return false;
  for (std::size_t k = 0; k < canonical.size(); ++k) {
    const auto& list = *(*lists)[k];
    // Relies on each list being sorted by rowid; the distance to the chunk's own rowid is then its
    // position.
    const auto at = std::lower_bound(list.begin(), list.end(), canonical[k]->rowid);
    located.emplace(canonical[k]->chunk_id, ChunkLocation{static_cast<std::uint64_t>(at - list.begin()),
                                                          static_cast<std::uint64_t>(list.size())});
  }
  return true;
}

// The same in one statement: each chunk with its stored path, its place
// among that path's chunks and their count.
void place_by_statement(Connection& conn, const std::vector<std::string>& chunk_ids,
                        std::unordered_map<std::string, ChunkLocation>& located, Spellings& other_spellings) {
  // Comparing source_file for plain equality is enough here, because a row stored under another
  // spelling has its numbers discarded below.
  auto rows = conn.prepare(
      "SELECT e.chunk_id, e.source_file, "
      "(SELECT COUNT(*) FROM embeddings b WHERE b.source_file = e.source_file AND b.rowid < e.rowid), "
      "(SELECT COUNT(*) FROM embeddings t WHERE t.source_file = e.source_file) "
      "FROM embeddings e WHERE e.chunk_id IN (" +
      placeholders(chunk_ids.size()) + ") AND e.source_file IS NOT NULL");
  // Failures end quietly, here and in the loop; chunks placed up to then are kept.
  if (!rows || !bind_group(*rows, chunk_ids)) return;
  for (;;) {
    auto row = rows->step();
    if (!row || !*row) break;
    std::string id = rows->column_text(0);
    std::string source = rows->column_text(1);
    if (util::normalize_path(source) != source) {
      other_spellings.emplace_back(std::move(id), std::move(source));
      continue;
    }
    located.emplace(std::move(id), ChunkLocation{static_cast<std::uint64_t>(rows->column_int(2)),
                                                 static_cast<std::uint64_t>(rows->column_int(3))});
  }
}

}  // namespace

// Opens its own connection and never reports an error: ids that cannot be placed are simply absent
// from the map, so callers must treat a missing entry as normal.
std::unordered_map<std::string, ChunkLocation> locate_chunks(const std::string& db_path,
                                                             const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return {};
  auto conn = open_connection(db_path);
  if (!conn) return {};
  // One snapshot for the rows, their files' lists and the counters those are held by.
  auto snapshot = Transaction::begin(*conn);
  if (!snapshot) return {};
  auto rows = ChunkRows::for_snapshot(*conn, vector_index::peek_change_stamp(*conn));
  return locate_chunks(*conn, rows, chunk_ids);
}

// For callers that already hold a connection and its rows; both should belong to the same
// snapshot, since positions and totals may come from either.
std::unordered_map<std::string, ChunkLocation> locate_chunks(Connection& conn, ChunkRows& rows,
                                                             const std::vector<std::string>& chunk_ids) {
  std::unordered_map<std::string, ChunkLocation> located;
  if (chunk_ids.empty()) return located;
  Spellings other_spellings;
  if (!place_from_rows(conn, rows, chunk_ids, located, other_spellings)) {
    // Drops what the failed attempt left, so no spelling is handled twice and no position from it
    // survives.
    located.clear();
    other_spellings.clear();
    place_by_statement(conn, chunk_ids, located, other_spellings);
  }
  // Other spellings are placed among every stored path of the same name,
  // which needs a look-up that scans them all.
  if (other_spellings.empty()) return located;
  std::map<std::string, std::optional<GroupPlacer>> placers;
  for (const auto& [id, source] : other_spellings) {
    // Prepared statements are shared by chunks with the same stored path. A path that could not be
    // prepared is remembered as empty, so it is not tried again.
    auto it = placers.find(source);
    if (it == placers.end()) {
      std::vector<std::string> group{source};
      // If the look-up fails, the stored path alone serves as the group, and the chunk is placed
      // among the rows with that exact spelling.
      if (auto named = source_files_for_name(conn, source)) group = std::move(*named);
      std::optional<GroupPlacer> placer;
      if (!group.empty()) {
        if (auto made = placer_for(conn, std::move(group))) placer = std::move(*made);
      }
      it = placers.emplace(source, std::move(placer)).first;
    }
    if (!it->second) continue;
    auto location = place(conn, *it->second, id);
    if (location && *location) located.emplace(id, **location);
  }
  return located;
}

DbResult<std::optional<std::string>> source_file_of_chunk(const std::string& db_path, std::string_view chunk_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT source_file FROM embeddings WHERE chunk_id = ?"));
  VTRY_VOID(stmt.bind(1, std::string(chunk_id)));
  // An empty result covers both an unknown chunk and a chunk stored without a path.
  if (!VTRY(stmt.step())) return std::optional<std::string>{};
  return stmt.column_optional_text(0);
}

}  // namespace db
