#pragma once
// A Markdown file whose front matter reads as a concept is a concept
// document: one entity of the graph whose id is the file's path below its
// watch folder, its body stored as chunks, its typed links stored as
// relationships. One whose front matter does not read as a concept is an
// ordinary note, indexed whole as any Markdown file is.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/ingestion_error.hpp"

namespace ingestion {

// Stores the chunks of the document being processed; answers how many.
using ConceptChunkWriter = std::function<vault::IngestionResult<std::size_t>(const std::vector<std::string>& chunks)>;
// Receives progress messages.
using ConceptProgress = std::function<void(const std::string& message)>;

// Processes the concept document at `file_path` (one that why_not_a_concept
// accepts) to the end and answers the number of chunks stored. A front
// matter that cannot be read fails the file ("OKF parsing failed: ..."); one
// that is refused for what it holds (the file changed since it was looked
// at) is remembered until the file changes again. Relationship and
// attended-link failures are only logged.
vault::IngestionResult<std::size_t> process_concept_document(const std::string& file_path, const std::string& db_path,
                                                      const ConceptProgress& progress,
                                                      const ConceptChunkWriter& store_chunks);

// Why a Markdown text that opens with a "---" line is not a concept
// document, or nothing when it is one: its front matter has no closing line,
// is empty, or its YAML does not read as a concept's (no `type`, a field of
// the wrong kind, a YAML error, past the YAML reader's bounds). Such a file is
// indexed as an ordinary note, its front matter kept as text.
std::optional<std::string> why_not_a_concept(std::string_view text);

// Whether a file remembered as skipped for `reason` is to be read again: a
// front matter that was refused as a concept's makes the file a note now.
bool skip_reason_outdated(std::string_view reason);

// For tests: not for other modules.
// The entity id a link target names: "../" and "./" removed, then trailing
// ".md" ("../topics/graphs.md" gives topics/graphs).
std::string concept_link_object_id(std::string_view target);

}  // namespace ingestion
