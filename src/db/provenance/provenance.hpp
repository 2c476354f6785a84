#pragma once
// Document provenance: a document is "source" (the default) or "derived"
// (generated from other vault content). One row per normalised path; rows
// outlive the index records of their file.
#include <string>
#include <string_view>
#include <unordered_set>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"

namespace db {

// Marks the document; `provenance` must be exactly "source" or "derived".
// Returns the normalised path that was marked.
DbResult<std::string> set_document_provenance(const std::string& db_path, std::string_view file_path,
                                              std::string_view provenance, std::string_view set_by);

// True only when the document's row says "derived"; every failure gives false.
bool is_derived_document(const std::string& db_path, std::string_view file_path);

// The normalised paths marked "derived".
DbResult<std::unordered_set<std::string>> list_derived_documents(Connection& conn);

}  // namespace db
