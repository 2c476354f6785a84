#pragma once
// What goes into a chunk search and what comes out of it: the mode, the
// filters (read from tool arguments), the per-hit filter test, the hit object
// with its title and document type, and the generated-document name test.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

namespace db {

enum class SearchMode { Hybrid, Keyword, Semantic };

// "hybrid", "keyword", "semantic".
std::string_view search_mode_text(SearchMode mode);

struct SearchFilters {
  SearchMode mode = SearchMode::Hybrid;
  std::optional<std::string> document_type;  // trimmed, lower-case, never empty
  std::optional<std::string> source_file;    // trimmed, case kept, never empty
  std::optional<std::string> date_from;      // trimmed, never empty
  std::optional<std::string> date_to;        // trimmed, never empty
  bool include_derived = false;
  std::optional<std::string> provenance;     // exactly "source" or "derived"

  // One of document_type, source_file, date_from, date_to, provenance is set.
  bool has_optional_filters() const;
};

// The log form: SearchFilters { mode: Hybrid, document_type: Some("pdf"), ... }.
std::string search_filters_debug_text(const SearchFilters& filters);

std::optional<SearchMode> parse_search_mode(std::string_view text);
// Reads the seven keys of a tool call's arguments; never fails.
SearchFilters parse_search_filters(const util::Json& arguments);

// The document-type, source-file and date tests of one hit.
bool result_matches_filters(const util::Json& hit, const SearchFilters& filters);

// Most bytes of chunk text one hit carries (cut at a character boundary).
inline constexpr std::size_t kHitContentBytes = 8192;

// While one lives on a thread, the hit objects made there read each file's
// metadata once (a search's hits often share files): one per search. Made
// with `later`, they read none, and add_file_times reads it for the hits that
// are shown.
class FileTimesOnce {
 public:
  explicit FileTimesOnce(bool later = false);
  ~FileTimesOnce();
  FileTimesOnce(const FileTimesOnce&) = delete;
  FileTimesOnce& operator=(const FileTimesOnce&) = delete;

 private:
  bool later_;
  std::unordered_map<std::string, std::optional<std::string>> times_;
  friend std::optional<std::string> file_time_of_hit(const std::string& path);
};

// Gives each hit with a source file and no date_modified the one its file's
// metadata gives, when it reads (as the last key).
void add_file_times(std::vector<util::Json>& hits);

// The hit object of one chunk row: chunk_id, content (its first
// kHitContentBytes bytes), and with a source file
// its source_file, title, document_type and (when the file's metadata reads,
// unless a FileTimesOnce made with `later` lives) date_modified; then created_at and search_type.
util::Json classify_document_type(std::string chunk_id, std::string content, std::optional<std::string> source_file,
                                  std::string created_at, std::string search_type);

// For tests: not for other modules.

// The document type of a path: one of the eleven types.
std::string document_type_for_path(std::string_view source_file);

}  // namespace db
