#pragma once
// A Markdown file that opens with front matter is a concept document: one
// entity of the graph whose id is the file's path below its watch folder, its
// body stored as chunks, its typed links stored as relationships.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/ingestion_error.hpp"

namespace ingestion {

// Stores the chunks of the document being processed; answers how many.
using ConceptChunkWriter = std::function<vault::IngestionResult<std::size_t>(const std::vector<std::string>& chunks)>;
// Receives progress messages.
using ConceptProgress = std::function<void(const std::string& message)>;

// Processes the concept document at `file_path` to the end and answers the
// number of chunks stored. A front matter that cannot be read fails the file
// ("OKF parsing failed: ..."); one that is refused for what it holds (not
// YAML, a missing or mistyped field, over a bound of the YAML reader) is
// remembered, since reading it again gives the same answer until the file
// changes. Relationship and attended-link failures are only logged.
vault::IngestionResult<std::size_t> process_concept_document(const std::string& file_path, const std::string& db_path,
                                                      const ConceptProgress& progress,
                                                      const ConceptChunkWriter& store_chunks);

// For tests: not for other modules.
// The entity id a link target names: "../" and "./" removed, then trailing
// ".md" ("../topics/graphs.md" gives topics/graphs).
std::string concept_link_object_id(std::string_view target);

}  // namespace ingestion
