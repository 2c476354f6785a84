#pragma once
// The error of the ingestion pipeline. Each case shows as its fixed text:
// "File watcher failed: {}", "Document extraction failed for {}: {}" (path,
// message) and "Embedding generation failed: {}".
#include <expected>
#include <string>

#include "util/expected.hpp"

namespace vault {

struct IngestionError {
  enum class Kind { Watcher, Extraction, Embedding };
  Kind kind = Kind::Extraction;
  std::string path;     // the file, for the extraction case only
  std::string message;
  // A failure that would repeat identically at every try (the file is over
  // an extraction limit, or its content is refused as malformed): recorded,
  // so that it is tried again only once the file changes.
  bool remembered = false;
  // A failure of the moment (the database stayed busy past its timeout):
  // the file is tried again a little later.
  bool retry_later = false;
  // The disk holding the database was full: also tried again later, on a
  // slower beat, since nothing is written until space returns.
  bool out_of_space = false;

  static IngestionError watcher(std::string message) { return {Kind::Watcher, {}, std::move(message)}; }
  static IngestionError extraction(std::string path, std::string message) {
    return {Kind::Extraction, std::move(path), std::move(message)};
  }
  static IngestionError over_limit(std::string path, std::string message) {
    return {Kind::Extraction, std::move(path), std::move(message), true};
  }
  // The file's own bytes are refused (not a readable archive or workbook):
  // remembered like a limit, since reading it again gives the same answer.
  static IngestionError refused(std::string path, std::string message) {
    return over_limit(std::move(path), std::move(message));
  }
  static IngestionError embedding(std::string message) { return {Kind::Embedding, {}, std::move(message)}; }

  bool operator==(const IngestionError&) const = default;
};

template <typename T>
using IngestionResult = util::Expected<T, IngestionError>;

// The display text of the case.
std::string to_string(const IngestionError& error);

}  // namespace vault
