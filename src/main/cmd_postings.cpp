// The Applications page: the user's job postings and the documents agents
// linked to them.
#include <fmt/format.h>

#include "db/agents/access_requests.hpp"
#include "db/postings/postings.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "util/text.hpp"

namespace app {

using util::Json;

namespace {

// The desktop shows the most recently changed postings, unfiltered.
constexpr std::uint64_t kDesktopListLimit = 200;

}  // namespace

// Asks for the first page with both filters empty and hands the UI the bare array of postings,
// without the rest of the page record.
CommandResult cmd_list_job_postings(const Json&, const CommandContext& ctx) {
  auto page = db::postings::list_job_postings(ctx.state->db_path(), std::nullopt, std::nullopt, kDesktopListLimit, 0);
  if (!page) return std::unexpected(db::fmt_db_error_redacted(page.error()));
  return Json(std::move(page->postings));
}

CommandResult cmd_get_job_posting(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(a, "get_job_posting", "id"));
  auto conn = db::open_store(ctx.state->db_path());
  // Three outcomes end in an error here: the store does not open, the query fails, or the query
  // works but finds nothing, which arrives as an empty optional.
  if (!conn) return std::unexpected(db::fmt_db_error_redacted(conn.error()));
  auto posting = db::postings::get_job_posting(*conn, std::string(util::trim(id)), db::postings::WithText::Yes);
  if (!posting) return std::unexpected(db::fmt_db_error_redacted(posting.error()));
  // The lookup used the trimmed id, while the message quotes the id as it was sent.
  if (!*posting) return std::unexpected(fmt::format("no job posting with id '{}'", id));
  return std::move(**posting);
}

CommandResult cmd_save_job_posting(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(input, args::json_value(a, "save_job_posting", "input"));
  const std::string db_path = ctx.state->db_path();
  // Points into `input`, so it is valid just as long as `input` is; null stands for a missing id
  // or an input that is not an object.
  const Json* id = input.is_object() && input.contains("id") ? &input["id"] : nullptr;
  // A non-empty text id means an update. A missing id, null, "" or a number such as 7 all lead to
  // a new posting, and the whole input goes to the store either way.
  if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) {
    return answer(db::postings::update_job_posting(db_path, id->get_ref<const std::string&>(), input));
  }
  return answer(db::postings::create_job_posting(db_path, input, db::postings::kDesktopCreator));
}

CommandResult cmd_delete_job_posting(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(a, "delete_job_posting", "id"));
  return answer(db::postings::delete_job_posting(ctx.state->db_path(), id));
}

CommandResult cmd_unlink_posting_document(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(posting_id, args::text(a, "unlink_posting_document", "postingId"));
  VELMORANT_ARG(file_path, args::text(a, "unlink_posting_document", "filePath"));
  return answer(db::postings::unlink_document(ctx.state->db_path(), posting_id, file_path));
}

}  // namespace app
