/*
 * Serves the tools for data files, structured tables, the schema and the index state. Two of them
 * write into the vault and the other three query the active database. Faulty arguments give a
 * protocol error before any file is touched or any activity logged. The writers report the change
 * with emit_vault_data_changed once the file is in place, and the JSON writer holds a lock on its
 * path from backup to reindexing. The readers turn the store's JSON into a readable text and
 * return both together.
 */
#include "mcp_server/tools/data.hpp"

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/core/maintenance.hpp"
#include "db/files/index_status.hpp"
#include "db/files/table_query.hpp"
#include "ingestion/index/document_writer.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "mirrors/backup_copy.hpp"
#include "util/text.hpp"

namespace mcp_server {

using util::Json;

namespace {

// Treats "" like a missing argument, so one test at the caller covers both, and a value that is
// returned has at least one character.
std::optional<std::string> non_empty_string(const Json& args, std::string_view key) {
  auto v = string_member(args, key);
  if (v && v->empty()) v.reset();
  return v;
}

bool flag_of(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  // Anything but a JSON true reads as false, including 1 and "true".
  return m && m->is_boolean() && m->get<bool>();
}

// The text elements of an array member joined by ", "; `empty` when none.
std::string joined_texts(const Json& obj, std::string_view key, std::string_view empty) {
  std::string out;
  // Elements that are not strings are skipped: ["a", 3, "b"] gives "a, b". A missing member, one
  // that is no array and one with no text all end in `empty`.
  if (const Json* a = json_member(obj, key); a && a->is_array())
    for (const auto& e : *a)
      if (e.is_string()) out += (out.empty() ? "" : ", ") + e.get<std::string>();
  return out.empty() ? std::string(empty) : out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char above 0x7f can be; hence the cast
  // to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

ToolReply handle_create_data_file(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  Json arguments) {
  const auto filename = non_empty_string(arguments, "filename");
  const auto format = non_empty_string(arguments, "format");
  if (!filename || !format) return protocol_error(-32602, "Missing 'filename' or 'format' parameter");
  const Json* data = json_member(arguments, "data");
  if (!data || !data->is_array()) return protocol_error(-32602, "Invalid data parameter: 'data' must be an array");
  // The whole table is checked and copied before the file is created, so a bad cell in the last
  // row leaves nothing on disk. Numbers are refused rather than converted: 5 is an error, "5" is
  // fine. An empty array passes this check and goes on as zero rows.
  ingestion::DataRows rows;
  for (const auto& row : *data) {
    if (!row.is_array()) return protocol_error(-32602, "Invalid data parameter: Each row must be an array");
    auto& cells = rows.emplace_back();
    for (const auto& cell : row) {
      if (!cell.is_string()) return protocol_error(-32602, "Invalid data parameter: All values must be strings");
      cells.push_back(cell.get<std::string>());
    }
  }
  auto created =
      ingestion::create_data_file({state.active_vault_root(), state.active_db_path()}, *filename, rows, *format);
  // A failed creation is logged and answered as a JSON-RPC error, not as a tool result with
  // isError.
  if (!created) {
    const std::string error = vault::to_string(created.error());
    log_agent_activity(state.app(), agent, client_ip, "create_data_file",
                       fmt::format("filename='{}', format='{}'", *filename, *format),
                       fmt::format("Failed to create data file '{}'", *filename), "Error: " + error);
    return protocol_error(-32000, "Failed to create data file: " + error);
  }
  // The log entry and the change notice share this sentence.
  const std::string summary = fmt::format("Agent created {} file '{}'", upper(*format), *filename);
  log_agent_activity(state.app(), agent, client_ip, "create_data_file",
                     fmt::format("filename='{}', format='{}', rows={}", *filename, *format, rows.size()), summary,
                     "Success: Data file created and will be auto-indexed");
  // Names the files area alone: indexing has not run yet at this point, whereas the JSON writer
  // below indexes at once and adds "graph".
  emit_vault_data_changed(state, {"files"}, "create_data_file", summary);
  return tool_indented_success(std::move(*created));
}

ToolReply handle_ingest_structured_data(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                        Json arguments) {
  const auto filename = non_empty_string(arguments, "filename");
  const Json* data = json_member(arguments, "data");
  // A JSON null counts as missing. Any other value is accepted, a single number or string as well
  // as an object or array.
  if (!filename || !data || data->is_null()) return protocol_error(-32602, "Missing 'filename' or 'data' parameter");
  std::string content;
  try {
    // dump can throw, for example on a string that is not valid UTF-8. It runs before the lock and
    // the backup, so a failure here leaves the vault as it was.
    content = data->dump(2);
  } catch (const std::exception& e) {
    return protocol_error(-32000, std::string("Failed to write JSON structured data to disk: ") + e.what());
  }
  const ingestion::VaultScope scope{state.active_vault_root(), state.active_db_path()};
  // Only the placement rules apply here (no name-character or extension rules).
  const std::string_view name = *filename;
  // front() needs a non-empty name, which non_empty_string has ensured. "/a.json", "C:a.json" and
  // "../a.json" are refused, while "sub/a.json" goes on to safe_vault_target. The 0x80 test keeps
  // the drive letter to ASCII whatever the locale, and a NUL is refused because C file calls would
  // end the path there.
  const bool placed_badly = name.front() == '/' || name.front() == '\\' ||
                            (name.size() >= 2 && name[1] == ':' && static_cast<unsigned char>(name[0]) < 0x80 &&
                             std::isalpha(static_cast<unsigned char>(name[0]))) ||
                            ingestion::has_dotdot_component(name) || name.find('\0') != std::string_view::npos;
  // The error put in here is not shown to the caller; it brings a badly placed name onto the same
  // failure path as a target that safe_vault_target rejects.
  auto target = placed_badly ? vault::IngestionResult<std::filesystem::path>(
                                   std::unexpected(vault::IngestionError::extraction(*filename, "outside")))
                             : ingestion::safe_vault_target(scope, name);
  // An empty filename() means the path names no file, as when it ends in a slash.
  if (!target || target->filename().empty())
    return protocol_error(-32602,
                          "Invalid 'filename': it must be a path inside the vault (no absolute paths, drive letters or "
                          "'..')");
  // The lock belongs to the target path, so calls for the same file take turns. It covers backup,
  // write and reindexing together; otherwise a second call could replace the file between the
  // write and the indexing. `lock` is declared before `held` so that the mutex is still there when
  // `held` releases it.
  auto lock = ingestion::path_write_lock(target->string());
  std::unique_lock held(*lock);
  auto backup = mirrors::backup_before_overwrite(scope.vault, *target);
  // Without a backup the write does not start, so the existing file stays in place.
  if (!backup)
    return protocol_error(-32000,
                          "Could not set the existing file aside before replacing it, so nothing was written: " +
                              vault::to_string(backup.error()));
  if (auto err = ingestion::write_file_beneath_root(scope.vault, *target, content)) {
    // The write failed, so the copy set aside for it is dropped again.
    mirrors::drop_backup_copy(scope.vault, *backup);
    return protocol_error(-32000, "Failed to write JSON structured data to disk: " + *err);
  }
  // A replaced file's old chunks go first, so the new version is not indexed twice.
  auto indexed = ingestion::reindex_file(target->string(), scope.db_path);
  // Building the text, logging and notifying need no lock, so other writers of this path need not
  // wait for them.
  held.unlock();

  std::string text, response;
  // A failed indexing does not undo the write: the new file stays on disk. That is why the log
  // entry and the change notice below go out in both cases, and only then does the error return.
  if (indexed) {
    text = fmt::format("Successfully indexed structured JSON data '{}' inside vault ({} database chunks generated).",
                       *filename, *indexed);
    // `backup` holds a success here; the inner value is empty when no earlier version was kept.
    if (*backup) text += fmt::format(" The previous version was kept as '{}'.", (*backup)->string());
    response = fmt::format("Success: Indexed JSON into {} chunks", *indexed);
  } else {
    const std::string error = vault::to_string(indexed.error());
    text = "Structured data file written to disk but failed database indexing: " + error;
    response = "Error indexing: " + error;
  }
  log_agent_activity(state.app(), agent, client_ip, "ingest_structured_data", fmt::format("filename='{}'", *filename),
                     fmt::format("Agent ingested structured data JSON to '{}'", *filename), response);
  emit_vault_data_changed(state, {"files", "graph"}, "ingest_structured_data",
                          fmt::format("Agent ingested structured data '{}'", *filename));
  // `indexed` has no value past this point on failure, and the success object below reads it.
  if (!indexed) return tool_error(std::move(text));
  Json r = Json::object();
  r["status"] = "success";
  r["path"] = target->string();
  r["filename"] = *filename;
  r["chunks_indexed"] = *indexed;
  // The key is present in each success reply, null when no copy was kept, so a client need not
  // test for it.
  r["backup_path"] = *backup ? Json((*backup)->string()) : Json(nullptr);
  return tool_result(std::move(text), std::move(r));
}

ToolReply handle_get_table_rows(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                Json arguments) {
  const auto filename = non_empty_string(arguments, "filename");
  if (!filename) return protocol_error(-32602, "Missing 'filename' parameter");
  db::TableQuery q;
  q.file_name = *filename;
  q.sheet = string_member(arguments, "sheet");
  if (const Json* filters = json_member(arguments, "filters"); filters && filters->is_array()) {
    // A filter counts when it has a text column, a text op and a value of any JSON type, null
    // included. Other entries are skipped without an error; an entry that is no object falls out
    // the same way, since string_member finds nothing in it.
    for (const auto& f : *filters) {
      auto column = string_member(f, "column");
      auto op = string_member(f, "op");
      const Json* value = json_member(f, "value");
      if (column && op && value) q.filters.push_back({*column, *op, *value});
    }
  }
  if (const Json* columns = json_member(arguments, "columns"); columns && columns->is_array()) {
    // Sets the list even when the array is empty, so the query can tell "columns": [] from no
    // columns argument.
    q.columns.emplace();
    for (const auto& c : *columns)
      if (c.is_string()) q.columns->push_back(c.get<std::string>());
  }
  if (const Json* sort = json_member(arguments, "sort"); sort && sort->is_object()) {
    // The flag is false for exactly "desc". A missing direction or any other word gives true,
    // because an empty optional differs from the text.
    if (auto column = string_member(*sort, "column"))
      q.sort = db::TableSort{*column, string_member(*sort, "direction") != "desc"};
  }
  if (const Json* agg = json_member(arguments, "aggregate"); agg && agg->is_object()) {
    // The op is required; column and group_by are passed on as empty optionals when absent.
    if (auto op = string_member(*agg, "op"))
      q.aggregate = db::TableAggregate{*op, string_member(*agg, "column"), string_member(*agg, "group_by")};
  }
  // 100 rows unless asked otherwise, 500 at most.
  q.limit = limit_arg(arguments, 100, 500);
  q.offset = offset_arg(arguments);

  auto outcome = db::query_structured_table(state.active_db_path(), q);
  std::string text, status;
  Json result;
  // A store failure is put into the same shape as the query's own outcomes, an object with a
  // status, so both leave through the one return at the end.
  if (!outcome) {
    const std::string error = db::fmt_db_error_redacted(outcome.error());
    result = Json::object();
    result["status"] = "error";
    result["filename"] = *filename;
    result["message"] = error;
    text = "Failed to query table: " + error;
    status = "Error: " + error;
  } else {
    result = std::move(*outcome);
    // A result without a text status is handled as an error.
    const std::string s = string_member(result, "status").value_or("error");
    const std::string sheet = string_member(result, "sheet").value_or("?");
    // The statuses that bring no data are sorted out first. What remains is told apart by its
    // members: `results` marks an aggregate, anything else is shown as rows.
    if (s == "error") {
      text = string_member(result, "message").value_or("Query error");
    } else if (s == "not_found") {
      text = fmt::format("No ingested file matches '{}'.", *filename);
    } else if (s == "not_tabular") {
      text = string_member(result, "hint").value_or("No structured table data found for this file.");
    } else if (s == "sheet_required") {
      text = fmt::format("'{}' has multiple sheets \u2014 specify one via 'sheet': {}", *filename,
                         joined_texts(result, "available_sheets", ""));
    } else if (const Json* results = json_member(result, "results")) {
      text = fmt::format("Aggregate result for '{}' (sheet '{}'):\n{}", *filename, sheet, util::dump_json(*results, 2));
    } else {
      // Missing counts print as 0 and missing rows as [], so an incomplete result still gives a
      // full text.
      const Json* rows = json_member(result, "rows");
      text = fmt::format("'{}' sheet '{}' \u2014 {} of {} matching rows:\n\n{}", *filename, sheet,
                         non_negative_integer(result, "returned").value_or(0),
                         non_negative_integer(result, "total_matching").value_or(0),
                         rows ? util::dump_json(*rows, 2) : std::string("[]"));
    }
    status = "Returned: status=" + s;
  }
  log_agent_activity(state.app(), agent, client_ip, "get_table_rows",
                     fmt::format("filename='{}', sheet={}", *filename, optional_text(q.sheet)),
                     fmt::format("Agent queried table rows for '{}'", *filename), status);
  // Errors come back as an ordinary result without isError; the status in the structured value
  // tells them apart.
  return tool_result(std::move(text), std::move(result));
}

ToolReply handle_get_vault_schema(McpServerState& state, const std::string& agent, const std::string& client_ip, Json) {
  // The tool takes no arguments, so whatever the caller sent is ignored.
  auto tables = db::dump_schema(state.active_db_path());
  const std::string message = "Agent requested vault schema";
  if (!tables) {
    const std::string error = db::fmt_db_error_redacted(tables.error());
    log_agent_activity(state.app(), agent, client_ip, "get_vault_schema", "", message, "Error: " + error);
    return tool_error("Failed to get vault schema: " + error);
  }
  std::string names;
  for (const auto& t : *tables) names += (names.empty() ? "" : ", ") + string_member(t, "name").value_or("");
  log_agent_activity(state.app(), agent, client_ip, "get_vault_schema", "", message,
                     fmt::format("Returned: {} tables", tables->size()));
  Json r = Json::object();
  // Copied rather than moved, because the next line still counts the tables.
  r["tables"] = Json(*tables);
  return tool_result(fmt::format("Vault schema ({} tables): {}", tables->size(), names), std::move(r));
}

namespace {

// "{name} ({reason})" of one skipped-file note; nothing without a name.
std::optional<std::string> skipped_file_from_json(const Json& note) {
  // The path wins over the bare filename. {"filename": "a.bin"} gives "a.bin (skipped)", as the
  // reason is missing.
  auto name = string_member(note, "path");
  if (!name) name = string_member(note, "filename");
  if (!name) return std::nullopt;
  return fmt::format("{} ({})", *name, string_member(note, "reason").value_or("skipped"));
}

}  // namespace

ToolReply handle_get_index_status(McpServerState& state, const std::string& agent, const std::string& client_ip, Json) {
  auto status = db::index_status(state.active_db_path());
  const std::string message = "Agent requested vault index status";
  if (!status) {
    const std::string error = db::fmt_db_error_redacted(status.error());
    log_agent_activity(state.app(), agent, client_ip, "get_index_status", "", message, "Error: " + error);
    return tool_error("Failed to get index status: " + error);
  }
  // Only a reference, so every read through `s` has to happen before the return moves the status
  // out.
  const Json& s = *status;
  std::string skipped;
  if (const Json* notes = json_member(s, "files_skipped_index_sample"); notes && notes->is_array())
    for (const auto& n : *notes)
      if (auto t = skipped_file_from_json(n)) skipped += (skipped.empty() ? "" : ", ") + *t;
  const std::string state_text = string_member(s, "status").value_or("unknown");
  // The arguments follow the placeholders by position, so a new line in the text needs its value
  // at the same place in the list. Counts that are missing or no integer print as 0, and the two
  // flags as true or false.
  std::string text = fmt::format(
      "Vault Index Status ({})\nWatch roots: {}\nIndexed files: {}\nTotal chunks: {}\nEntities: {}\nGraph triples: "
      "{}\nSupported files on disk: {}\nPending files: {} (sample truncated: {})\nPending index sample: {}\nSkipped "
      "files: {} (sample truncated: {})\nSkipped sample: {}",
      state_text, joined_texts(s, "watch_roots", "(none configured)"), signed_member(s, "indexed_files"),
      signed_member(s, "total_chunks"), signed_member(s, "entities"), signed_member(s, "graph_triples"),
      signed_member(s, "vault_files_on_disk"), signed_member(s, "pending_count"), flag_of(s, "truncated"),
      joined_texts(s, "files_pending_index_sample", "(none)"), signed_member(s, "skipped_count"),
      flag_of(s, "skipped_truncated"), skipped.empty() ? "(none)" : skipped);
  // A short form of the same figures for the log, without the file samples.
  log_agent_activity(state.app(), agent, client_ip, "get_index_status", "", message,
                     fmt::format("Returned: status={} indexed={} pending={} skipped={} chunks={}", state_text,
                                 signed_member(s, "indexed_files"), signed_member(s, "pending_count"),
                                 signed_member(s, "skipped_count"), signed_member(s, "total_chunks")));
  return tool_result(std::move(text), std::move(*status));
}

}  // namespace mcp_server
