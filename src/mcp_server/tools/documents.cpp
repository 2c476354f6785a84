#include "mcp_server/tools/documents.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/facts/fact_check.hpp"
#include "db/facts/fact_domains.hpp"
#include "db/facts/fact_verification.hpp"
#include "db/files/file_inventory.hpp"
#include "db/files/provenance.hpp"
#include "db/files/removal.hpp"
#include "ingestion/document_writer.hpp"
#include "ingestion/ingest_file.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "util/text.hpp"

namespace mcp_server {

using util::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kClaimCheckMaxBytes = 1'000'000;

const char* flag(bool b) { return b ? "true" : "false"; }

ingestion::VaultScope scope_of(const McpServerState& state) {
  return {state.active_vault_root(), state.active_db_path()};
}

// What differs between the three writing tools.
struct WriteTool {
  std::string_view tool;
  std::string_view failure;           // "Failed to create document"
  std::string_view failure_activity;  // "Failed to create document '{}'"
  std::string_view done_activity;     // "Agent created document '{}'"
  std::string_view indexed_note;      // empty: the writer's note stays
  std::string_view indexed_response;  // "Success: {} written, {} chunks indexed"
  std::string_view failed_note;
  std::string_view failed_response;  // "Written but indexing failed: {}"
};

constexpr WriteTool kCreate{"create_document",
                            "Failed to create document",
                            "Failed to create document '{}'",
                            "Agent created document '{}'",
                            "Document written and indexed synchronously",
                            "Success: {} written, {} chunks indexed",
                            "Document written to disk but indexing failed",
                            "Written but indexing failed: {}"};
constexpr WriteTool kUpdate{"update_document",
                            "Failed to update document",
                            "Failed to update document '{}'",
                            "Agent updated document '{}'",
                            "Document updated and re-indexed synchronously",
                            "Success: {} updated, {} chunks indexed",
                            "Document updated on disk but re-indexing failed",
                            "Written but re-indexing failed: {}"};
constexpr WriteTool kAppend{"append_document",
                            "Failed to append to document",
                            "Failed to append to document '{}'",
                            "Agent appended to document '{}'",
                            "",
                            "Success: {} appended to, {} chunks indexed",
                            "Content appended on disk but re-indexing failed",
                            "Appended but re-indexing failed: {}"};

using Writer = std::function<ingestion::IngestionResult<Json>(const ingestion::VaultScope&)>;

Json run_write(McpServerState& state, const std::string& agent, const std::string& client_ip, const Json& id,
               const WriteTool& t, const std::string& filename, const std::string& arguments_text,
               const Writer& write, bool derived) {
  const auto scope = scope_of(state);
  // Backup, write and re-index of one file run under its lock, so concurrent
  // appends each see the other's content.
  auto lock = ingestion::path_write_lock(ingestion::vault_file_path(scope.vault, filename).string());
  std::unique_lock held(*lock);
  auto written = write(scope);
  if (!written) {
    const std::string error = ingestion::to_string(written.error());
    log_agent_activity(state.app(), agent, client_ip, t.tool, fmt::format("filename='{}'", filename),
                       fmt::format(fmt::runtime(t.failure_activity), filename), "Error: " + error);
    return jsonrpc_error(id, -32000, fmt::format("{}: {}", t.failure, error));
  }
  Json result = std::move(*written);
  const std::string path = string_member(result, "path").value_or("");
  if (derived) {
    if (auto marked = db::set_document_provenance(scope.db_path, path, "derived", agent))
      result["provenance"] = "derived";
    else
      result["provenance_error"] = db::fmt_db_error_redacted(marked.error());
  }
  auto indexed = ingestion::reindex_file(path, scope.db_path);
  held.unlock();
  claims_summary(state, agent, path, filename, result);
  std::string response;
  if (indexed) {
    result["chunks_indexed"] = *indexed;
    if (!t.indexed_note.empty()) result["note"] = std::string(t.indexed_note);
    response = fmt::format(fmt::runtime(t.indexed_response), filename, *indexed);
  } else {
    const std::string error = ingestion::to_string(indexed.error());
    result["indexing_error"] = error;
    result["note"] = std::string(t.failed_note);
    response = fmt::format(fmt::runtime(t.failed_response), error);
  }
  std::string text = util::dump_json(result, 2);
  const std::string summary = fmt::format(fmt::runtime(t.done_activity), filename);
  log_agent_activity(state.app(), agent, client_ip, t.tool, arguments_text, summary, response);
  emit_vault_data_changed(state, {"files", "graph"}, t.tool, summary);
  return tool_result(id, std::move(text), std::move(result));
}

struct WriteArgs {
  std::string filename;
  std::string content;
};

std::optional<WriteArgs> write_args(const Json& arguments) {
  WriteArgs a{string_member(arguments, "filename").value_or(""), string_member(arguments, "content").value_or("")};
  if (a.filename.empty() || a.content.empty()) return std::nullopt;
  return a;
}

bool bool_member(const Json& arguments, std::string_view key) {
  const Json* m = json_member(arguments, key);
  return m && m->is_boolean() && m->get<bool>();
}

Json missing_write_args(const Json& id) { return jsonrpc_error(id, -32602, "Missing 'filename' or 'content' parameter"); }

}  // namespace

void claims_summary(const McpServerState& state, const std::string& agent, const std::string& path,
                    const std::string& filename, Json& result) {
  const std::string db_path = state.active_db_path();
  auto domains = db::facts::agent_fact_domains(db_path, agent);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kClaimCheckMaxBytes) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (!in && !in.eof()) return;
  const std::string text = std::move(buffer).str();
  if (!util::is_valid_utf8(text)) return;
  const bool derived = db::is_derived_document(db_path, path);
  if (!derived && !db::fact_check::contains_fact_marker(text)) return;
  auto report = db::facts::verify_document_claims(db_path, text, derived,
                                                  domains ? std::move(*domains) : std::vector<std::string>{});
  if (!report) {
    result["verification_error"] = db::fmt_db_error_redacted(report.error());
    return;
  }
  auto count = [&](const char* key) -> std::int64_t {
    const Json* summary = json_member(*report, "summary");
    const Json* v = summary ? json_member(*summary, key) : nullptr;
    return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
  };
  if (const auto issues = count("errors") + count("warnings"); issues > 0)
    emit_vault_data_changed(state, {"files"}, "verify_document_claims",
                            fmt::format("Generated document '{}' has {} issue(s) against your facts", filename, issues));
  result["verification"] = std::move(*report);
}

Json handle_create_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            Json arguments, Json id) {
  const auto a = write_args(arguments);
  if (!a) return missing_write_args(id);
  const bool overwrite = bool_member(arguments, "overwrite");
  const bool derived = string_member(arguments, "provenance") == "derived";
  return run_write(
      state, agent, client_ip, id, kCreate, a->filename,
      fmt::format("filename='{}', size={} bytes, overwrite={}", a->filename, a->content.size(), flag(overwrite)),
      [&](const ingestion::VaultScope& s) { return ingestion::create_document(s, a->filename, a->content, overwrite); },
      derived);
}

Json handle_update_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            Json arguments, Json id) {
  const auto a = write_args(arguments);
  if (!a) return missing_write_args(id);
  return run_write(
      state, agent, client_ip, id, kUpdate, a->filename,
      fmt::format("filename='{}', size={} bytes", a->filename, a->content.size()),
      [&](const ingestion::VaultScope& s) { return ingestion::update_document(s, a->filename, a->content); }, false);
}

Json handle_append_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            Json arguments, Json id) {
  const auto a = write_args(arguments);
  if (!a) return missing_write_args(id);
  const auto separator = string_member(arguments, "separator");
  return run_write(
      state, agent, client_ip, id, kAppend, a->filename,
      fmt::format("filename='{}', appended={} bytes", a->filename, a->content.size()),
      [&](const ingestion::VaultScope& s) {
        return ingestion::append_document(s, a->filename, a->content,
                                          separator ? std::optional<std::string_view>(*separator) : std::nullopt);
      },
      false);
}

Json handle_delete_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            Json arguments, Json id) {
  const std::string filename = string_member(arguments, "filename").value_or("");
  if (filename.empty()) return jsonrpc_error(id, -32602, "Missing 'filename' parameter");
  const bool remove = bool_member(arguments, "remove_from_disk");
  const auto scope = scope_of(state);
  const std::string args_text = fmt::format("filename='{}', remove_from_disk={}", filename, flag(remove));
  const std::string message = fmt::format("Agent deleted document '{}'", filename);
  auto fail = [&](std::string text, const std::string& error) {
    log_agent_activity(state.app(), agent, client_ip, "delete_document", args_text, message, "Error: " + error);
    return tool_error(id, std::move(text));
  };
  auto resolved = db::resolve_indexed_file(scope.db_path, scope.vault, filename);
  if (!resolved) {
    const std::string error = db::fmt_db_error_redacted(resolved.error());
    return fail(fmt::format("Could not resolve file '{}': {}", filename, error), error);
  }
  // The database's own files may sit in the vault; no tool ever deletes them.
  if (ingestion::is_protected_store_file(*resolved, scope.db_path)) {
    const std::string error = "the memory database and its key files are never deleted";
    return fail(fmt::format("Could not resolve file '{}': {}", filename, error), error);
  }
  auto lock = ingestion::path_write_lock(*resolved);
  std::unique_lock held(*lock);
  auto deleted = db::delete_document(scope.db_path, *resolved, remove ? db::RemoveFromDisk::Yes : db::RemoveFromDisk::No);
  held.unlock();
  if (!deleted) {
    const std::string error = db::fmt_db_error_redacted(deleted.error());
    return fail(fmt::format("Failed to delete '{}': {}", *resolved, error), error);
  }
  log_agent_activity(state.app(), agent, client_ip, "delete_document", args_text, message,
                     fmt::format("Success: removed index for '{}' (disk={})", *resolved, flag(remove)));
  emit_vault_data_changed(state, {"files", "graph"}, "delete_document", fmt::format("Agent deleted '{}'", filename));
  Json result = Json::object();
  result["status"] = "deleted";
  result["file_path"] = *resolved;
  result["removed_from_disk"] = remove;
  return tool_result(id,
                     fmt::format("Deleted '{}' from index.{}", *resolved,
                                 remove ? " Removed from vault folder." : " Index cleared; file left on disk."),
                     std::move(result));
}

Json handle_reindex_file(McpServerState& state, const std::string& agent, const std::string& client_ip,
                         Json arguments, Json id) {
  const std::string filename = string_member(arguments, "filename").value_or("");
  if (filename.empty()) return jsonrpc_error(id, -32602, "Missing 'filename' parameter");
  const auto scope = scope_of(state);
  const std::string args_text = fmt::format("filename='{}'", filename);
  const std::string message = fmt::format("Agent re-indexed '{}'", filename);
  auto resolved = db::resolve_indexed_file(scope.db_path, scope.vault, filename);
  if (!resolved) {
    const std::string error = db::fmt_db_error_redacted(resolved.error());
    log_agent_activity(state.app(), agent, client_ip, "reindex_file", args_text, message, "Error: " + error);
    return tool_error(id, fmt::format("Could not resolve file '{}': {}", filename, error));
  }
  auto lock = ingestion::path_write_lock(*resolved);
  std::unique_lock held(*lock);
  auto chunks = ingestion::reindex_file(*resolved, scope.db_path);
  held.unlock();
  if (!chunks) {
    const std::string error = ingestion::to_string(chunks.error());
    log_agent_activity(state.app(), agent, client_ip, "reindex_file", args_text, message, "Error: " + error);
    return tool_error(id, fmt::format("Failed to re-index '{}': {}", *resolved, error));
  }
  log_agent_activity(state.app(), agent, client_ip, "reindex_file", args_text, message,
                     fmt::format("Success: {} chunks", *chunks));
  emit_vault_data_changed(state, {"files", "graph"}, "reindex_file", message);
  Json result = Json::object();
  result["status"] = "success";
  result["file_path"] = *resolved;
  result["chunks_indexed"] = *chunks;
  return tool_result(id, fmt::format("Re-indexed '{}' successfully ({} chunks).", *resolved, *chunks),
                     std::move(result));
}

}  // namespace mcp_server
