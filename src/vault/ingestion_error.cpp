/*
 * Picks an ingestion error's display text by its kind; only the extraction text names the file.
 */
#include "vault/ingestion_error.hpp"

namespace vault {

std::string to_string(const IngestionError& error) {
  switch (error.kind) {
    case IngestionError::Kind::Watcher:
      return "File watcher failed: " + error.message;
    case IngestionError::Kind::Extraction:
      return "Document extraction failed for " + error.path + ": " + error.message;
    case IngestionError::Kind::Embedding:
      return "Embedding generation failed: " + error.message;
  }
  // Reached only when kind holds none of the three enumerators.
  return error.message;
}

}  // namespace vault
