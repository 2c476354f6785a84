#pragma once
// Writing a processed document's chunks, each with its vector, into the
// `embeddings` table that search reads. The only writer of chunk rows; it adds
// and replaces rows but removes none (re-indexing deletes a file's old rows
// first).
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/ingestion_error.hpp"

namespace ingestion {

// At most this many chunks of one file are stored; the rest are dropped.
inline constexpr std::size_t kMaxChunksPerFile = 2000;

// Receives progress messages ("Indexing chunk 4 of 7...").
using ChunkProgressSink = std::function<void(const std::string& message)>;
// Turns chunk texts into their vectors, one per text in order; never fails.
using ChunkEmbedder = std::function<std::vector<std::vector<float>>(std::span<const std::string> texts)>;

// The id of a chunk row: lower-case hex SHA-256 of the chunk text, the
// normalised path and the chunk's 0-based index in decimal, concatenated.
std::string chunk_id(std::string_view chunk, std::string_view normalized_path, std::size_t index);

// Whether `embed` makes the vectors, or only hands over ones made already.
enum class Vectors { made_here, ready };

// Embeds (with `embed`) and stores the chunks of `file_path` in order,
// kChunksPerEmbedding at a time: a group is embedded, then stored on one
// connection in one transaction (no connection is held while a group is
// embedded). Returns the number of chunks handled (capped at 2000). The first
// failed open or insert ends the call with the embedding case; rows stored
// before it stay, those of its own group included. A file of more than one
// group, or one whose BatchCommittedOnExit holds the write lock already, is stored
// apart from the batch unless its vectors are `ready`.
vault::IngestionResult<std::size_t> store_chunks_with(const std::string& db_path, const std::string& file_path,
                                               const std::vector<std::string>& chunks,
                                               const ChunkProgressSink& progress, const ChunkEmbedder& embed,
                                               Vectors vectors = Vectors::made_here);

// For tests: not for other modules.
// Chunks of a file embedded together: one encoder pass for their word pieces.
inline constexpr std::size_t kChunksPerEmbedding = 16;

}  // namespace ingestion
