#pragma once
// Document processing: one file of the vault in, searchable chunks and graph
// entries out. Picks a format rule by extension, falls back to a metadata stub
// when a document format yields no text, chunks, embeds and stores the text,
// then links the document into the knowledge graph.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ingestion/formats/spreadsheet_extract.hpp"
#include "ingestion/index/chunk_store.hpp"
#include "vault/ingestion_error.hpp"
#include "ingestion/index/ingestion_status.hpp"

namespace ingestion {

// Processes one file: returns the number of chunks stored (0 when the file
// gave nothing to index) or the error that ended processing. Never deletes a
// file's earlier chunks; callers do that first. Progress goes to `reporter`
// when given, else to the console. Runs on the caller's thread; takes no lock.
vault::IngestionResult<std::size_t> process_file(const std::string& file_path, const std::string& db_path,
                                          const StatusReporterPtr& reporter);

// A document read, parsed and chunked, waiting for its chunks' vectors. The
// text and tables stay for what follows storage (tables, graph links).
struct PreparedDocument {
  std::string file_path;
  std::string text;
  std::optional<std::vector<SheetTable>> tables;
  std::vector<std::string> chunks;

  // The chunks that get stored (the first kMaxChunksPerFile).
  std::size_t stored_chunks() const { return std::min(chunks.size(), kMaxChunksPerFile); }
  // About the memory it holds.
  std::size_t bytes() const;
};

// Either a document done already (the chunks it stored: 0 when it gave
// nothing to index; a concept document is processed whole, with `embed`) or
// one waiting for its vectors.
using Preparation = std::variant<std::size_t, PreparedDocument>;

// The first half of process_file_with: extraction and chunking. `vectors`
// tells the store of a document stored while prepared whether `embed` only
// hands over vectors made already (then its chunks join the caller's batch).
vault::IngestionResult<Preparation> prepare_document(const std::string& file_path, const std::string& db_path,
                                              const StatusReporterPtr& reporter, const ChunkEmbedder& embed,
                                              Vectors vectors = Vectors::made_here);

// The second half: the chunks embedded by `embed` and stored as
// store_chunks_with does, then the tables and the graph. Returns the number of
// chunks stored.
vault::IngestionResult<std::size_t> finish_document(const PreparedDocument& document, const std::string& db_path,
                                             const StatusReporterPtr& reporter, const ChunkEmbedder& embed,
                                             Vectors vectors = Vectors::made_here);

// Whether prepare_document stores the file itself (a concept document)
// instead of handing back its chunks. A note whose front matter is not a
// concept's is handed back as any other document.
bool stored_while_prepared(const std::string& file_path);

// The chunk texts prepare_document stores for such a file (a concept
// document's body), so that a caller can embed them before it takes the
// write lock; none when the file is not one or does not read as one.
std::vector<std::string> chunks_stored_while_prepared(const std::string& file_path);

// For tests: not for other modules.
// Files above this size are never read into memory as text.
inline constexpr std::uint64_t kTextReadCap = 52'428'800;

// The capped text read: the file's text (invalid UTF-8 replaced by U+FFFD),
// or, for a file over the cap, the oversize metadata stub with a warning on
// stderr. A file whose size or bytes cannot be read is the extraction case.
vault::IngestionResult<std::string> read_text_capped(const std::string& file_path);

}  // namespace ingestion
