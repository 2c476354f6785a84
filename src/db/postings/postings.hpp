#pragma once
// The job postings the user and agents collect while the user applies for
// jobs: each posting's company, title, address, text, application status and
// notes, and the vault documents written for it with the facts they cite.
// Every call opens its own connection and runs without a transaction.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "db/core/sqlite.hpp"
#include "util/json.hpp"

namespace db::postings {

inline constexpr std::string_view kDesktopCreator = "user (desktop app)";

enum class Required { No, Yes };
enum class WithText { No, Yes };

// Deletes every posting and its document links; tombstones stay.
DbResult<void> delete_all(Connection& conn);

// Field rules. A refusal is the Query case with the rule's message.
// A trimmed string, or nothing for a missing, non-string or blank value.
DbResult<std::optional<std::string>> text_field(const util::Json& input, std::string_view key, std::size_t limit,
                                                Required required);

// {"status": "saved"|"duplicate", ...}. Nothing is written for a duplicate.
DbResult<util::Json> create_job_posting(const std::string& db_path, const util::Json& input,
                                        std::string_view creator);
// Keys present in `input` replace the stored values (null or blank clears the
// optional ones); {"status": "updated", "posting": ...}.
DbResult<util::Json> update_job_posting(const std::string& db_path, std::string_view id, const util::Json& input);
// The posting object; nothing when no posting has exactly this id.
DbResult<std::optional<util::Json>> get_job_posting(Connection& conn, const std::string& id, WithText with_text);
// Removes the posting and its links and leaves a tombstone for paired devices.
DbResult<void> delete_job_posting(const std::string& db_path, std::string_view id);

// The page size a listing uses: 50 when none is given, clamped to 1..200.
std::uint64_t effective_page_size(std::optional<std::uint64_t> requested);

struct PostingPage {
  std::vector<util::Json> postings;  // without their text
  std::uint64_t total = 0;           // postings that passed the filters
};
// Newest change first (ties by id). `status` and `query` are trimmed; blank
// means no filter.
DbResult<PostingPage> list_job_postings(const std::string& db_path, const std::optional<std::string>& query,
                                        const std::optional<std::string>& status,
                                        std::optional<std::uint64_t> page_size, std::uint64_t offset);

// Links a vault document (path normalised) and records the facts its markers
// cite; linking again replaces the citations and keeps an earlier type unless
// a valid one is given.
DbResult<util::Json> link_document(const std::string& db_path, std::string_view posting_id,
                                   std::string_view file_path, const std::optional<std::string>& doc_type,
                                   std::string_view document_text);
DbResult<void> unlink_document(const std::string& db_path, std::string_view posting_id, std::string_view file_path);

// Drops the links of every posting to the file (path normalised) and marks
// those postings updated now. Best effort: any failure ends it silently.
void forget_file(const std::string& db_path, std::string_view file_path);

}  // namespace db::postings
