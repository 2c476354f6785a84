// The Facts page: the user's review of facts, the facts file and the check of
// a generated document.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/core/error.hpp"
#include "db/facts/fact_domains.hpp"
#include "db/facts/fact_listing.hpp"
#include "db/facts/fact_review.hpp"
#include "db/facts/fact_verification.hpp"
#include "db/facts/facts.hpp"
#include "mirrors/facts.hpp"
#include "db/provenance/provenance.hpp"
#include "db/files/watch_roots.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "platform/known_folders.hpp"
#include "util/text.hpp"

namespace app {

using util::Json;

namespace {

namespace fs = std::filesystem;

// cmd_clear_database spells out the same folder name when it removes the exported facts file, so
// both places have to change together.
constexpr std::string_view kPrivateFolder = "VelmorantDrivePrivate";

std::string redacted(const db::DbError& e) { return db::fmt_db_error_redacted(e); }

// The facts file operations answer the full message: the facts folder is the
// user's own and its path helps them.
CommandResult answer_unredacted(db::DbResult<Json> r) {
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  return std::move(*r);
}

// Worked out afresh on each call, so that export, preview, apply and open agree on the folder.
std::string facts_folder() { return (platform::config_base_dir() / kPrivateFolder).string(); }

struct VaultPaths {
  std::string db_path;
  std::vector<std::string> watched;
};

// Every watch root, enabled or not, then the primary watch folder.
VaultPaths vault_paths_and_roots(const CommandContext& ctx) {
  // The database path is read once and then used both for the listing and by the caller, so the
  // roots and the facts come from the same database even if the user switches meanwhile.
  VaultPaths out{ctx.state->db_path(), {}};
  // A failed listing is not reported; the caller then gets just the primary watch folder.
  if (auto roots = db::list_watch_roots(out.db_path)) {
    out.watched = db::watch_root_ids(*roots);
  }
  // Added without a look at the list, so a primary folder that is also a watch root can appear
  // twice.
  out.watched.push_back(ctx.state->watch_path());
  return out;
}

}  // namespace

// Keeps just the keys that were sent, so that a missing one can be told from one emptied on
// purpose. Null `fields` count as missing, while an empty statement or tag list is kept: statement
// "A", null fields and no tags in the list give {"statement":"A","tags":[]}.
Json build_fact_edits(const std::optional<std::string>& statement, const std::optional<Json>& fields,
                      const std::optional<std::vector<std::string>>& tags) {
  Json edits = Json::object();
  if (statement) edits["statement"] = *statement;
  if (fields && !fields->is_null()) edits["fields"] = *fields;
  if (tags) edits["tags"] = *tags;
  return edits;
}

CommandResult cmd_list_facts(const Json&, const CommandContext& ctx) {
  return answer(db::facts::list_facts(ctx.state->db_path()));
}

CommandResult cmd_list_fact_domains(const Json&, const CommandContext& ctx) {
  return answer(db::facts::list_fact_domains(ctx.state->db_path()));
}

CommandResult cmd_confirm_fact(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(a, "confirm_fact", "id"));
  VELMORANT_ARG(statement, args::optional_text(a, "confirm_fact", "statement"));
  VELMORANT_ARG(fields, args::optional_json_value(a, "confirm_fact", "fields"));
  VELMORANT_ARG(tags, args::optional_text_list(a, "confirm_fact", "tags"));
  const Json edits = build_fact_edits(statement, fields, tags);
  // confirm_fact_with_conn works on a connection its caller owns, so this command opens one and
  // reports a failed open itself.
  auto conn = db::facts::open_db(ctx.state->db_path());
  if (!conn) return std::unexpected(redacted(conn.error()));
  return answer(db::facts::confirm_fact_with_conn(*conn, id, &edits, db::facts::kActorDesktop, true));
}

CommandResult cmd_resolve_fact_dispute(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(keep_id, args::text(a, "resolve_fact_dispute", "keepId"));
  VELMORANT_ARG(statement, args::optional_text(a, "resolve_fact_dispute", "statement"));
  VELMORANT_ARG(fields, args::optional_json_value(a, "resolve_fact_dispute", "fields"));
  VELMORANT_ARG(tags, args::optional_text_list(a, "resolve_fact_dispute", "tags"));
  const Json edits = build_fact_edits(statement, fields, tags);
  // keepId names the fact that stays. When no optional argument was sent, the edits are an empty
  // object rather than a null pointer.
  return answer(db::facts::resolve_dispute(ctx.state->db_path(), keep_id, &edits, db::facts::kActorDesktop));
}

CommandResult cmd_reject_fact(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(a, "reject_fact", "id"));
  // Rejecting is a change of status, which cmd_restore_fact can turn round; removal is left to
  // cmd_delete_fact.
  return answer(db::facts::set_fact_status(ctx.state->db_path(), id, db::facts::kStatusRejected,
                                           db::facts::kActorDesktop));
}

CommandResult cmd_restore_fact(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(a, "restore_fact", "id"));
  // A restored fact becomes inferred whatever it was before the rejection, so one the user had
  // confirmed needs confirming again.
  return answer(db::facts::set_fact_status(ctx.state->db_path(), id, db::facts::kStatusInferred,
                                           db::facts::kActorDesktop));
}

CommandResult cmd_delete_fact(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(a, "delete_fact", "id"));
  return answer(db::facts::delete_fact(ctx.state->db_path(), id));
}

CommandResult cmd_dismiss_fact_dispute(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(a, "dismiss_fact_dispute", "id"));
  return answer(db::facts::dismiss_dispute(ctx.state->db_path(), id));
}

CommandResult cmd_recategorize_fact(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(id, args::text(a, "recategorize_fact", "id"));
  VELMORANT_ARG(domain, args::optional_text(a, "recategorize_fact", "domain"));
  VELMORANT_ARG(kind, args::optional_text(a, "recategorize_fact", "kind"));
  // A domain or kind that was not sent goes on as an empty optional, so the store can tell it from
  // a new value.
  return answer(db::facts::recategorize_fact(ctx.state->db_path(), id, domain, kind));
}

CommandResult cmd_check_generated_document(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(file_path, args::text(a, "check_generated_document", "filePath"));
  const std::string db_path = ctx.state->db_path();
  // Binary mode keeps the bytes as they are on disk, so no line ending is changed before the text
  // is checked.
  std::ifstream in(file_path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // One message covers a file that cannot be opened, a read error and bytes that are not UTF-8.
  if (!in || in.bad() || !util::is_valid_utf8(text.str())) {
    return std::unexpected("that file is missing or not readable as text");
  }
  const bool derived = db::is_derived_document(db_path, file_path);
  return answer(db::facts::verify_document_claims(db_path, text.str(), derived, std::nullopt));
}

CommandResult cmd_facts_file_export(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(force, args::flag(a, "facts_file_export", "force"));
  const auto paths = vault_paths_and_roots(ctx);
  return answer_unredacted(mirrors::facts_mirror::export_facts_file(paths.db_path, facts_folder(), paths.watched, force));
}

CommandResult cmd_facts_file_preview(const Json&, const CommandContext& ctx) {
  const auto paths = vault_paths_and_roots(ctx);
  return answer_unredacted(mirrors::facts_mirror::preview_facts_file(paths.db_path, facts_folder(), paths.watched));
}

CommandResult cmd_facts_file_apply(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(digest, args::text(a, "facts_file_apply", "digest"));
  const auto paths = vault_paths_and_roots(ctx);
  // The digest is passed on as it came; this command does not compare it with the file itself.
  return answer_unredacted(
      mirrors::facts_mirror::apply_facts_file(paths.db_path, facts_folder(), paths.watched, digest));
}

CommandResult cmd_facts_file_open(const Json&, const CommandContext&) {
  const fs::path file = fs::path(facts_folder()) / mirrors::facts_mirror::kFactsFileName;
  std::error_code ec;
  // exists also answers false on an error, so a folder that cannot be read gives the same message
  // as a file not yet exported.
  if (!fs::exists(file, ec)) return std::unexpected("There is no facts file yet — export it first.");
  if (auto opened = open_with_default_handler(file.string()); !opened) {
    return std::unexpected("Could not open the facts file: " + opened.error());
  }
  return Json(nullptr);
}

}  // namespace app
