#pragma once
// Reading a document's chunks outside search: whether a file has any, pages
// in reading order (ascending row id), the place of a chunk in its document,
// and a window around it. Counts and positions cover every stored form of the
// document's path together (its file group).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "db/search/chunk_rows.hpp"
#include "util/json.hpp"

namespace db {

struct ChunkPage {
  std::vector<util::Json> chunks;  // {chunk_id, content, source_file, created_at}
  std::uint64_t total = 0;
};

struct ChunkWindow {
  std::vector<util::Json> chunks;
  std::uint64_t total = 0;
  std::uint64_t start = 0;     // position of the first chunk listed
  std::uint64_t position = 0;  // position of the chunk asked for
};

struct ChunkLocation {
  std::uint64_t position = 0;  // 0-based
  std::uint64_t total = 0;
  bool operator==(const ChunkLocation&) const = default;
};

DbResult<bool> count_chunks_for_file(const std::string& db_path, std::string_view file_path);

// A page of the document `name` designates; empty with total 0 when nothing matches.
DbResult<ChunkPage> chunks_for_files(const std::string& db_path, std::string_view name, std::uint64_t offset,
                                     std::uint64_t limit);

// Up to `before` chunks before `chunk_id`, the chunk and up to `after` after it.
DbResult<ChunkWindow> chunks_around(const std::string& db_path, std::string_view name, std::string_view chunk_id,
                                    std::uint64_t before, std::uint64_t after);

// The location of each chunk that can be located; never an error. Read on
// `conn` in the caller's snapshot, whose rows `rows` are (a search's, so the
// rows it read answer).
std::unordered_map<std::string, ChunkLocation> locate_chunks(Connection& conn, ChunkRows& rows,
                                                             const std::vector<std::string>& chunk_ids);

DbResult<std::optional<std::string>> source_file_of_chunk(const std::string& db_path, std::string_view chunk_id);

// For tests: not for other modules.

// The same on a connection and snapshot of its own.
std::unordered_map<std::string, ChunkLocation> locate_chunks(const std::string& db_path,
                                                             const std::vector<std::string>& chunk_ids);

}  // namespace db
