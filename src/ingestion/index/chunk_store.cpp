#include "ingestion/index/chunk_store.hpp"

#include <sqlite3.h>

#include <optional>

#include <fmt/format.h>

#include "db/core/connection.hpp"
#include "db/graph/profile.hpp"
#include "embedding/embedder.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"

namespace ingestion {

namespace {

constexpr std::string_view kInsertChunk =
    "INSERT OR REPLACE INTO embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) "
    "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP);";

}  // namespace

std::string chunk_id(std::string_view chunk, std::string_view normalized_path, std::size_t index) {
  // Text, path and position joined as they are would let the boundaries move:
  // chunk 12 of "/v/f" and chunk 2 of "/v/f1" with equal text would share an id
  // and one would silently replace the other. The text enters as its fixed-width
  // digest and the path ends at a NUL, which no file path holds.
  std::string input = util::sha256_hex(chunk);
  input.append(normalized_path).push_back('\0');
  input.append(std::to_string(index));
  return util::sha256_hex(input);
}

namespace {

// Busy or locked past the timeout, or a full disk: a state of the moment,
// not a fault of the file.
vault::IngestionError busy_aware(vault::IngestionError error, const db::SqliteError& cause) {
  const int primary = cause.code & 0xff;
  error.out_of_space = primary == SQLITE_FULL;
  error.retry_later = primary == SQLITE_BUSY || primary == SQLITE_LOCKED || error.out_of_space;
  return error;
}

}  // namespace

vault::IngestionResult<std::size_t> store_chunks_with(const std::string& db_path, const std::string& file_path,
                                               const std::vector<std::string>& chunks,
                                               const ChunkProgressSink& progress, const ChunkEmbedder& embed,
                                               Vectors vectors_made) {
  const std::size_t total = std::min(chunks.size(), kMaxChunksPerFile);
  if (chunks.size() > kMaxChunksPerFile) {
    util::console::err(fmt::format(
        "Warning: {} produced {} chunks, exceeding the {} chunk cap — only the first {} will be embedded/indexed",
        file_path, chunks.size(), kMaxChunksPerFile, kMaxChunksPerFile));
  }
  const std::string normalized = util::normalize_path(file_path);
  // A file of one group joins the caller's batch (its vectors come before its
  // first write); a longer one, or one whose batch holds the write lock
  // already, is stored on its own, so no writer waits while vectors are made.
  // Vectors made already take no time: those files join the batch whole.
  std::optional<db::BatchCommittedOnExit::Apart> apart;
  if (vectors_made == Vectors::made_here &&
      (total > kChunksPerEmbedding || db::BatchCommittedOnExit::holds_write_lock()))
    apart.emplace();
  for (std::size_t begin = 0; begin < total; begin += kChunksPerEmbedding) {
    const std::size_t end = std::min(total, begin + kChunksPerEmbedding);
    for (std::size_t i = begin; i < end; ++i) {
      if (i % 3 == 0 && total >= 4 && progress) progress(fmt::format("Indexing chunk {} of {}...", i + 1, total));
    }
    const std::vector<std::vector<float>> vectors =
        embed(std::span<const std::string>(chunks.data() + begin, end - begin));
    if (vectors.size() != end - begin) {
      return std::unexpected(vault::IngestionError::embedding("Embedder returned a wrong number of vectors"));
    }

    auto conn = db::open_connection(db_path);
    if (!conn) {
      return std::unexpected(busy_aware(
          vault::IngestionError::embedding("Cannot open database for chunk storage: " + conn.error().message), conn.error()));
    }
    // One commit per group: a commit per chunk spent most of the storage time
    // writing and encrypting the same pages again. A refused insert still
    // keeps the rows before it: those are committed before the error returns.
    auto transaction = db::Transaction::begin(*conn, db::Transaction::Kind::Immediate);
    if (!transaction)
      return std::unexpected(busy_aware(
          vault::IngestionError::embedding("Cannot insert chunk: " + transaction.error().message), transaction.error()));
    auto stmt = conn->prepare(kInsertChunk);
    std::vector<std::string> ids;
    std::optional<db::SqliteError> refused;
    for (std::size_t i = begin; i < end && !refused; ++i) {
      std::string id = chunk_id(chunks[i], normalized, i);
      auto inserted = [&]() -> db::SqlResult<void> {
        if (!stmt) return std::unexpected(stmt.error());
        if (auto r = stmt->reset(); !r) return r;
        if (auto b = stmt->bind_all(id, db::kProfileEntityId, chunks[i]); !b) return b;
        if (auto b = stmt->bind_blob(4, embedding::encode_embedding(vectors[i - begin])); !b) return b;
        if (auto b = stmt->bind(5, normalized); !b) return b;
        return stmt->run();
      }();
      if (inserted)
        ids.push_back(std::move(id));
      else
        refused = inserted.error();
    }
    if (stmt) (void)stmt->reset();
    if (!ids.empty()) {
      // A commit that fails takes the group's rows with it; the insert that
      // failed first, if any, is the cause to report.
      if (auto committed = transaction->commit(); !committed) {
        const db::SqliteError& cause = refused ? *refused : committed.error();
        return std::unexpected(busy_aware(vault::IngestionError::embedding("Cannot insert chunk: " + cause.message), cause));
      }
      for (const std::string& id : ids) util::console::out(fmt::format("Stored chunk {} from file {}", id, file_path));
    }
    if (refused)
      return std::unexpected(
          busy_aware(vault::IngestionError::embedding("Cannot insert chunk: " + refused->message), *refused));
  }
  return total;
}

}  // namespace ingestion
