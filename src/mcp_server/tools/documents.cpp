/*
 * Handles the tool calls that write, delete, re-index, read, outline, list and label vault
 * documents, and the duplicate-file report. Create, update and append share one path: lock the
 * file, write it, mark it derived if asked, re-index, unlock, then check its claims. Delete and
 * re-index resolve the name through the index first and then lock the resolved path. The reading
 * handlers take no lock here; they fetch one page of chunks or files and build a readable text and
 * a JSON result from it. Calls with missing arguments are answered before any work or activity
 * logging.
 */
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
#include "db/files/chunks.hpp"
#include "db/files/duplicates.hpp"
#include "db/files/file_inventory.hpp"
#include "db/files/removal.hpp"
#include "db/provenance/provenance.hpp"
#include "ingestion/index/document_writer.hpp"
#include "ingestion/index/ingest_file.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"
#include "vault/generated_documents.hpp"

namespace mcp_server {

using util::Json;
namespace fs = std::filesystem;

namespace {

// Runs the claim check on a written document that is marked derived or
// carries a facts comment; adds "verification" or "verification_error".
void claims_summary(const McpServerState& state, const std::string& agent, const std::string& path,
                    const std::string& filename, Json& result);

// Inclusive limit: a document of exactly 1,000,000 bytes is still checked, a larger one gets no
// verification entry at all. It bounds the check, not the write, which has already happened by
// then.
constexpr std::uintmax_t kClaimCheckMaxBytes = 1'000'000;

const char* flag(bool b) { return b ? "true" : "false"; }

// run_write takes this pair once and uses it for the lock, the write, the derived mark and the
// re-index, so those steps agree on one vault root and one database.
ingestion::VaultScope scope_of(const McpServerState& state) {
  return {state.active_vault_root(), state.active_db_path()};
}

// What differs between the three writing tools.
struct WriteTool {
  // Names the tool both in the activity log and in the change event.
  std::string_view tool;
  std::string_view failure;           // "Failed to create document"
  std::string_view failure_activity;  // "Failed to create document '{}'"
  std::string_view done_activity;     // "Agent created document '{}'"
  std::string_view indexed_note;      // empty: the writer's note stays
  std::string_view indexed_response;  // "Success: {} written, {} chunks indexed"
  std::string_view failed_note;
  std::string_view failed_response;  // "Written but indexing failed: {}"
};

// The templates are filled through fmt::runtime, so the compiler does not check them. Both
// activity texts receive the filename, indexed_response the filename and then the chunk count, and
// failed_response the error alone. A placeholder beyond those arguments throws while the call is
// being answered.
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
// The note for a successful index run is empty here, so whatever note the append writer put into
// its result reaches the agent unchanged.
constexpr WriteTool kAppend{"append_document",
                            "Failed to append to document",
                            "Failed to append to document '{}'",
                            "Agent appended to document '{}'",
                            "",
                            "Success: {} appended to, {} chunks indexed",
                            "Content appended on disk but re-indexing failed",
                            "Appended but re-indexing failed: {}"};

using Writer = std::function<vault::IngestionResult<Json>(const ingestion::VaultScope&)>;

// Carries out one write from lock to reply. Only a failed write makes the call fail; once the
// content is on disk, a failed derived mark, re-index or claim check is reported inside a
// successful result, because the agent must learn that the file did change. arguments_text is what
// the log shows for the call, so the callers put sizes there and not the content.
ToolReply run_write(McpServerState& state, const std::string& agent, const std::string& client_ip, const WriteTool& t,
                    const std::string& filename, const std::string& arguments_text, const Writer& write, bool derived) {
  const auto scope = scope_of(state);
  // Backup, write and re-index of one file run under its lock, so concurrent
  // appends each see the other's content.
  auto lock = ingestion::path_write_lock(ingestion::vault_file_path(scope.vault, filename).string());
  // Declared after lock so that it is destroyed first: on the early return below the mutex is
  // released while the object that lock points to still exists.
  std::unique_lock held(*lock);
  auto written = write(scope);
  if (!written) {
    // Nothing has been marked or indexed at this point, so the reply is a protocol error and no
    // change event is sent.
    const std::string error = vault::to_string(written.error());
    log_agent_activity(state.app(), agent, client_ip, t.tool, fmt::format("filename='{}'", filename),
                       fmt::format(fmt::runtime(t.failure_activity), filename), "Error: " + error);
    return protocol_error(-32000, fmt::format("{}: {}", t.failure, error));
  }
  Json result = std::move(*written);
  // The steps below work on the path the writer reports, not on the filename the agent passed. If
  // the writer gave no path, they receive an empty string.
  const std::string path = string_member(result, "path").value_or("");
  // The mark has to be stored before claims_summary runs, since that function asks the database
  // whether the document is derived. A failure is kept in provenance_error and the re-index still
  // goes ahead.
  if (derived) {
    if (auto marked = db::set_document_provenance(scope.db_path, path, "derived", agent))
      result["provenance"] = "derived";
    else
      result["provenance_error"] = db::fmt_db_error_redacted(marked.error());
  }
  auto indexed = ingestion::reindex_file(path, scope.db_path);
  // The claim check reads the file again and needs no exclusive access, so other writers of this
  // file are not held up by it. It may therefore see content that a later write has put there.
  held.unlock();
  claims_summary(state, agent, path, filename, result);
  std::string response;
  if (indexed) {
    result["chunks_indexed"] = *indexed;
    // Replaces the writer's note when the tool has its own text, as create and update do.
    if (!t.indexed_note.empty()) result["note"] = std::string(t.indexed_note);
    response = fmt::format(fmt::runtime(t.indexed_response), filename, *indexed);
  } else {
    // The new content stays on disk although the index could not take it. The result carries the
    // error and a note saying so, and the code goes on to the normal reply.
    const std::string error = vault::to_string(indexed.error());
    result["indexing_error"] = error;
    result["note"] = std::string(t.failed_note);
    response = fmt::format(fmt::runtime(t.failed_response), error);
  }
  const std::string summary = fmt::format(fmt::runtime(t.done_activity), filename);
  log_agent_activity(state.app(), agent, client_ip, t.tool, arguments_text, summary, response);
  // Sent after a failed re-index as well, because the file on disk has changed either way.
  emit_vault_data_changed(state, {"files", "graph"}, t.tool, summary);
  return tool_indented_success(std::move(result));
}

// Arguments common to the three writing tools; write_args hands it out with both strings
// non-empty.
struct WriteArgs {
  std::string filename;
  std::string content;
};

// Empty content counts as missing, so an update cannot blank a document and an append of nothing
// is refused before the file is locked.
std::optional<WriteArgs> write_args(const Json& arguments) {
  WriteArgs a{string_member(arguments, "filename").value_or(""), string_member(arguments, "content").value_or("")};
  if (a.filename.empty() || a.content.empty()) return std::nullopt;
  return a;
}

// True for a JSON true and nothing else: an absent key, the string "true" and the number 1 all
// give false. For overwrite and remove_from_disk this means a malformed value selects the less
// destructive choice.
bool bool_member(const Json& arguments, std::string_view key) {
  const Json* m = json_member(arguments, key);
  return m && m->is_boolean() && m->get<bool>();
}

ToolReply missing_write_args() { return protocol_error(-32602, "Missing 'filename' or 'content' parameter"); }

// Reads the written file back from disk, so after an append the whole document is checked and not
// just the added part. Conditions that rule out a check, such as a file that is too large,
// unreadable or not UTF-8, return without adding anything to result; an error of the check itself
// is recorded, and the write still counts as successful.
void claims_summary(const McpServerState& state, const std::string& agent, const std::string& path,
                    const std::string& filename, Json& result) {
  const std::string db_path = state.active_db_path();
  // A failed lookup is not reported; the check below then runs with an empty domain list.
  auto domains = db::facts::agent_fact_domains(db_path, agent);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kClaimCheckMaxBytes) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // A file that could not be opened has the fail flag without end-of-file and ends the check here.
  if (!in && !in.eof()) return;
  const std::string text = std::move(buffer).str();
  if (!util::is_valid_utf8(text)) return;
  const bool derived = db::is_derived_document(db_path, path);
  // A derived document is checked even without a facts comment, while one not marked derived must
  // contain the marker. This keeps ordinary notes from being verified on each write.
  if (!derived && !db::fact_check::contains_fact_marker(text)) return;
  auto report = db::facts::verify_document_claims(db_path, text, derived,
                                                  domains ? std::move(*domains) : std::vector<std::string>{});
  if (!report) {
    result["verification_error"] = db::fmt_db_error_redacted(report.error());
    return;
  }
  // Reads one number from the report's summary. A missing summary, a missing key or a value that
  // is not an integer counts as 0, so an unexpected report shape leads to no notification instead
  // of an exception.
  auto count = [&](const char* key) -> std::int64_t {
    const Json* summary = json_member(*report, "summary");
    const Json* v = summary ? json_member(*summary, key) : nullptr;
    return v && v->is_number_integer() ? v->get<std::int64_t>() : 0;
  };
  // Two errors and one warning give 3 issues and one extra event, in addition to the event
  // run_write sends. With 0 issues the report is still attached to the result, just without this
  // event.
  if (const auto issues = count("errors") + count("warnings"); issues > 0)
    emit_vault_data_changed(
        state, {"files"}, "verify_document_claims",
        fmt::format("Generated document '{}' has {} issue(s) against your facts", filename, issues));
  // Must come after the counting, which reads the report that is moved away here.
  result["verification"] = std::move(*report);
}

}  // namespace

ToolReply handle_create_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 Json arguments) {
  const auto a = write_args(arguments);
  if (!a) return missing_write_args();
  const bool overwrite = bool_member(arguments, "overwrite");
  // Any value other than exactly "derived", or none, means no mark is stored and no error is
  // raised. handle_set_document_provenance is stricter and refuses unknown values.
  const bool derived = string_member(arguments, "provenance") == "derived";
  return run_write(
      state, agent, client_ip, kCreate, a->filename,
      fmt::format("filename='{}', size={} bytes, overwrite={}", a->filename, a->content.size(), flag(overwrite)),
      [&](const ingestion::VaultScope& s) { return ingestion::create_document(s, a->filename, a->content, overwrite); },
      derived);
}

// Passes false for derived, so an update stores no provenance. A mark set earlier still matters,
// because claims_summary looks it up in the database.
ToolReply handle_update_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 Json arguments) {
  const auto a = write_args(arguments);
  if (!a) return missing_write_args();
  return run_write(
      state, agent, client_ip, kUpdate, a->filename,
      fmt::format("filename='{}', size={} bytes", a->filename, a->content.size()),
      [&](const ingestion::VaultScope& s) { return ingestion::update_document(s, a->filename, a->content); }, false);
}

ToolReply handle_append_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 Json arguments) {
  const auto a = write_args(arguments);
  if (!a) return missing_write_args();
  // Kept optional so that an absent separator reaches the writer as nullopt and can be told apart
  // from an empty one given on purpose.
  const auto separator = string_member(arguments, "separator");
  return run_write(
      state, agent, client_ip, kAppend, a->filename,
      fmt::format("filename='{}', appended={} bytes", a->filename, a->content.size()),
      [&](const ingestion::VaultScope& s) {
        // The view points into separator, which lives in this handler's frame. That is enough
        // because run_write calls the writer before it returns and does not keep it.
        return ingestion::append_document(s, a->filename, a->content,
                                          separator ? std::optional<std::string_view>(*separator) : std::nullopt);
      },
      false);
}

// Removes a document from the index and, if remove_from_disk is true, its file from the vault. The
// name has to resolve through the index, so a file that exists on disk but is unknown there gives
// an error.
ToolReply handle_delete_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                 Json arguments) {
  const std::string filename = string_member(arguments, "filename").value_or("");
  if (filename.empty()) return protocol_error(-32602, "Missing 'filename' parameter");
  const bool remove = bool_member(arguments, "remove_from_disk");
  const auto scope = scope_of(state);
  const std::string args_text = fmt::format("filename='{}', remove_from_disk={}", filename, flag(remove));
  const std::string message = fmt::format("Agent deleted document '{}'", filename);
  // Shared exit for failures after the argument check. The log entry keeps the same message as a
  // success and differs in its response, which starts with Error; the agent gets a tool error with
  // the longer text.
  auto fail = [&](std::string text, const std::string& error) {
    log_agent_activity(state.app(), agent, client_ip, "delete_document", args_text, message, "Error: " + error);
    return tool_error(std::move(text));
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
  // Held across the note and the deletion, so a write or re-index that locks the same path runs
  // wholly before or wholly after the two.
  std::unique_lock held(*lock);
  // A run of the watcher that read the file before must not store it again.
  ingestion::note_own_write(*resolved);
  auto deleted =
      db::delete_document(scope.db_path, *resolved, remove ? db::RemoveFromDisk::Yes : db::RemoveFromDisk::No);
  // Logging, the event and the reply need just the local path string, so the lock is given up
  // first.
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
  return tool_result(fmt::format("Deleted '{}' from index.{}", *resolved,
                                 remove ? " Removed from vault folder." : " Index cleared; file left on disk."),
                     std::move(result));
}

// Rebuilds the index entry of a file the index can resolve. In contrast to run_write, a failed
// index run is an error reply here, since indexing is the whole task and nothing was written that
// the agent must be told about.
ToolReply handle_reindex_file(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              Json arguments) {
  const std::string filename = string_member(arguments, "filename").value_or("");
  if (filename.empty()) return protocol_error(-32602, "Missing 'filename' parameter");
  const auto scope = scope_of(state);
  const std::string args_text = fmt::format("filename='{}'", filename);
  const std::string message = fmt::format("Agent re-indexed '{}'", filename);
  auto resolved = db::resolve_indexed_file(scope.db_path, scope.vault, filename);
  if (!resolved) {
    const std::string error = db::fmt_db_error_redacted(resolved.error());
    log_agent_activity(state.app(), agent, client_ip, "reindex_file", args_text, message, "Error: " + error);
    return tool_error(fmt::format("Could not resolve file '{}': {}", filename, error));
  }
  // Takes the lock that writers of this path use, so the index run does not read a file halfway
  // through one of their writes.
  auto lock = ingestion::path_write_lock(*resolved);
  std::unique_lock held(*lock);
  auto chunks = ingestion::reindex_file(*resolved, scope.db_path);
  held.unlock();
  if (!chunks) {
    const std::string error = vault::to_string(chunks.error());
    log_agent_activity(state.app(), agent, client_ip, "reindex_file", args_text, message, "Error: " + error);
    return tool_error(fmt::format("Failed to re-index '{}': {}", *resolved, error));
  }
  log_agent_activity(state.app(), agent, client_ip, "reindex_file", args_text, message,
                     fmt::format("Success: {} chunks", *chunks));
  emit_vault_data_changed(state, {"files", "graph"}, "reindex_file", message);
  Json result = Json::object();
  result["status"] = "success";
  result["file_path"] = *resolved;
  result["chunks_indexed"] = *chunks;
  return tool_result(fmt::format("Re-indexed '{}' successfully ({} chunks).", *resolved, *chunks), std::move(result));
}

}  // namespace mcp_server

namespace mcp_server {

namespace {

// Keeps a listing readable when a row lacks a field. Chunk content passes an empty fallback, so
// that the word unknown is not mistaken for document text.
std::string text_or_unknown(const Json& obj, std::string_view key, std::string_view fallback = "unknown") {
  return string_member(obj, key).value_or(std::string(fallback));
}

// Common head of the fetch and outline results. offset is zero-based, while the texts shown to the
// agent count chunks from 1.
Json page_head(const std::string& filename, std::uint64_t total, std::uint64_t offset, std::uint64_t limit) {
  Json r = Json::object();
  r["filename"] = filename;
  r["total_chunks"] = total;
  r["offset"] = offset;
  r["limit"] = limit;
  return r;
}

}  // namespace

// Returns chunks either as a plain page by offset and limit or as a window around one chunk. Given
// a chunk id, the offset and limit arguments are replaced by the window's own values, and the
// filename may be left out because it can be looked up from the chunk.
ToolReply handle_fetch_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                Json arguments) {
  std::string filename = string_member(arguments, "filename").value_or("");
  std::optional<std::string> around = string_member(arguments, "around_chunk");
  if (around) {
    around = std::string(util::trim(*around));
    // A blank id is treated as if it had not been sent, so the call falls back to plain paging.
    if (around->empty()) around.reset();
  }
  // With both sides capped at 20, a window covers at most 20 + 1 + 20 = 41 chunks.
  const std::uint64_t before = std::min<std::uint64_t>(count_argument(arguments, "before", 2), 20);
  const std::uint64_t after = std::min<std::uint64_t>(count_argument(arguments, "after", 2), 20);
  std::uint64_t limit = limit_arg(arguments, 10, 100);
  std::uint64_t offset = offset_arg(arguments);
  const std::string db_path = state.active_db_path();
  if (filename.empty() && around) {
    // Two levels are tested: the lookup must have succeeded and must have found a source file. If
    // either fails, filename stays empty and the reply below explains the unknown id.
    if (auto source = db::source_file_of_chunk(db_path, *around); source && *source) filename = **source;
  }
  if (filename.empty()) {
    return protocol_error(
        -32602, around ? "Unknown 'around_chunk': no indexed chunk has that chunk_id (pass 'filename' too, or "
                         "use a chunk_id from a search result)"
                       : "Missing 'filename' parameter");
  }

  std::optional<db::ChunkWindow> window;
  // Both branches store their chunks or their error in page, so the checks and the formatting
  // below are written once for paging and window.
  db::DbResult<db::ChunkPage> page = db::ChunkPage{};
  if (around) {
    auto found = db::chunks_around(db_path, filename, *around, before, after);
    if (found) {
      window = std::move(*found);
      offset = window->start;
      // Position minus start is the number of chunks really available before the target. With
      // before and after at 2, position 7 starts at 5 and gives 2 + 7 - 5 + 1 = 5; position 1
      // starts at 0 and gives 4. Near the end of the file fewer chunks than this may come back.
      limit = after + window->position - window->start + 1;
      page = db::ChunkPage{window->chunks, window->total};
    } else {
      page = std::unexpected(found.error());
    }
  } else {
    page = db::chunks_for_files(db_path, filename, offset, limit);
  }
  const std::string args_text = fmt::format("filename='{}', limit={}, offset={}, around_chunk={}", filename, limit,
                                            offset, optional_text(around));
  const std::string message = fmt::format("Agent fetched document chunks for '{}'", filename);
  // Answers both a failed query and an empty page with a normal result: total 0 and an empty
  // chunks array. The text tells the two cases apart, so a client can read the same JSON fields in
  // either.
  auto empty_reply = [&](std::string text, const std::string& response) {
    Json r = page_head(filename, 0, offset, limit);
    r["chunks"] = Json::array();
    log_agent_activity(state.app(), agent, client_ip, "fetch_document", args_text, message, response);
    return tool_result(std::move(text), std::move(r));
  };
  if (!page) {
    const std::string error = db::fmt_db_error_redacted(page.error());
    return empty_reply("Failed to fetch document: " + error, "Error: " + error);
  }
  if (page->chunks.empty())
    return empty_reply(fmt::format("No document chunks found matching filename '{}'.", filename), "Returned: 0 chunks");

  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < page->chunks.size(); ++i) {
    const Json& c = page->chunks[i];
    // Compares positions within the file, not within the page. With offset 5 and position 7 the
    // third block (i = 2) is marked, and its heading reads Chunk 8.
    const bool target = window && offset + i == window->position;
    blocks.push_back(fmt::format("[Chunk {} of {}]{} ID: {}\nSource: {}\nCreated: {}\nContent:\n\"{}\"", offset + i + 1,
                                 page->total, target ? " <== requested chunk" : "", text_or_unknown(c, "chunk_id"),
                                 text_or_unknown(c, "source_file"), text_or_unknown(c, "created_at"),
                                 text_or_unknown(c, "content", "")));
  }
  // The first chunk's source decides the provenance note for the whole reply.
  const std::string source = string_member(page->chunks.front(), "source_file").value_or("");
  bool derived = false, likely = false;
  if (!source.empty()) {
    derived = db::is_derived_document(state.active_db_path(), source);
    // The guess is made just for files not flagged derived, so at most one of the two notes below
    // appears.
    likely = !derived && vault::is_likely_generated_document(source);
  }
  std::string note;
  if (derived)
    note = "NOTE: this file is flagged DERIVED \u2014 generated from other content, not evidence about the user.\n";
  else if (likely)
    note =
        "NOTE: this file LOOKS GENERATED (r\u00e9sum\u00e9/cover-letter style) and isn't flagged derived \u2014 it "
        "may be a tailored copy whose numbers and titles have drifted. Treat it as suspect evidence.\n";
  const std::string window_note =
      window ? fmt::format(" (around chunk {} = {}, marked below)", window->position + 1, *around) : "";
  std::string text = fmt::format("Document '{}' \u2014 showing chunks {}\u2013{} of {}{}\n{}\n", filename, offset + 1,
                                 offset + page->chunks.size(), page->total, window_note, note);
  for (std::size_t i = 0; i < blocks.size(); ++i) text += (i ? "\n\n" : "") + blocks[i];

  Json r = page_head(filename, page->total, offset, limit);
  r["provenance"] = derived ? "derived" : "source";
  r["likely_generated"] = likely;
  r["chunks"] = page->chunks;
  if (window) {
    r["around_chunk"] = *around;
    // Zero-based position in the whole document, not an index into the returned chunks. For
    // position 7 and offset 5 the requested chunk is chunks[2].
    r["target_index"] = window->position;
  }
  log_agent_activity(
      state.app(), agent, client_ip, "fetch_document", args_text, message,
      fmt::format("Returned: {} of {} chunks (offset {}, limit {})", page->chunks.size(), page->total, offset, limit));
  return tool_result(std::move(text), std::move(r));
}

// Builds an outline by taking the start of each chunk on the page; no text is generated. Reading a
// long document takes several calls with a growing offset.
ToolReply handle_summarize_document(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                    Json arguments) {
  const std::string filename = string_member(arguments, "filename").value_or("");
  if (filename.empty()) return protocol_error(-32602, "Missing 'filename' parameter");
  const std::uint64_t limit = limit_arg(arguments, 10, 50);
  const std::uint64_t offset = offset_arg(arguments);
  auto page = db::chunks_for_files(state.active_db_path(), filename, offset, limit);
  const std::string args_text = fmt::format("filename='{}', limit={}, offset={}", filename, limit, offset);
  const std::string message = fmt::format("Agent requested document outline summary for: '{}'", filename);
  // Gives success, failure and an empty page the same JSON fields. Failure and empty page pass
  // zero totals and an empty outline.
  auto reply = [&](std::string text, std::uint64_t total, std::uint64_t words, Json outline,
                   const std::string& response) {
    Json r = page_head(filename, total, offset, limit);
    r["total_words"] = words;
    r["outline"] = std::move(outline);
    log_agent_activity(state.app(), agent, client_ip, "summarize_document", args_text, message, response);
    return tool_result(std::move(text), std::move(r));
  };
  if (!page) {
    const std::string error = db::fmt_db_error_redacted(page.error());
    return reply("Failed to summarize document: " + error, 0, 0, Json::array(), "Error: " + error);
  }
  if (page->chunks.empty())
    return reply(fmt::format("Document '{}' not found or has no chunks in database.", filename), 0, 0, Json::array(),
                 "Returned: 0 chunks");
  std::uint64_t words = 0;
  Json outline = Json::array();
  std::string lines;
  for (std::size_t i = 0; i < page->chunks.size(); ++i) {
    const std::string content = string_member(page->chunks[i], "content").value_or("");
    // Counts whitespace-separated pieces of this page's chunks. The total is therefore per page,
    // and text repeated in neighbouring chunks would be counted again.
    words += util::split_white_space(content).size();
    const std::string_view trimmed = util::trim(content);
    std::string summary(trimmed);
    // The limit is in bytes, so the cut is moved to a character boundary to keep the JSON valid
    // UTF-8. A trimmed chunk of 120 bytes is kept whole; one of 300 bytes becomes at most 120
    // bytes plus three dots.
    if (trimmed.size() > 120) summary = std::string(util::cut_at_char_boundary(trimmed, 120)) + "...";
    // Numbering continues across pages: with offset 10 the first point is 11.
    const std::uint64_t n = offset + i + 1;
    lines += fmt::format("{}  - Key Point #{}: \"{}\"", i ? "\n" : "", n, summary);
    Json item = Json::object();
    item["point_number"] = n;
    item["summary"] = summary;
    outline.push_back(std::move(item));
  }
  std::string text = fmt::format(
      "Document Name: {}\nTotal Chunks: {}\nShowing outline points {}\u2013{} of {}\nTotal Approximate Words (this "
      "page): {}\nSummary Outline:\n{}",
      filename, page->total, offset + 1, offset + page->chunks.size(), page->total, words, lines);
  return reply(std::move(text), page->total, words, std::move(outline),
               fmt::format("Returned: {} outline points of {} chunks (offset {}, limit {})", page->chunks.size(),
                           page->total, offset, limit));
}

// Lists one page of indexed files, optionally narrowed by a query, and marks those that are or
// look generated. A blank query is treated as absent, which also selects the unfiltered wording of
// the reply.
ToolReply handle_list_ingested_files(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                     Json arguments) {
  std::optional<std::string> query = string_member(arguments, "query");
  if (query) {
    query = std::string(util::trim(*query));
    if (query->empty()) query.reset();
  }
  const std::uint64_t offset = offset_arg(arguments);
  // A call answers one page, the largest one unless asked for less: the
  // whole inventory of a large vault made every call hold tens of megabytes.
  constexpr std::uint64_t kLargestPage = 1000;
  const std::uint64_t limit = limit_arg(arguments, kLargestPage, kLargestPage);
  const std::string db_path = state.active_db_path();
  auto files = db::ingested_files_page(db_path, query.value_or(""), offset, limit);
  const std::string args_text =
      fmt::format("query='{}', offset={}, limit={}", query.value_or(""), offset, optional_count(limit));
  const std::string message = "Agent requested vault file inventory";
  if (!files) {
    const std::string error = db::fmt_db_error_redacted(files.error());
    log_agent_activity(state.app(), agent, client_ip, "list_ingested_files", args_text, message, "Error: " + error);
    return tool_error("Failed to list ingested files: " + error);
  }
  const std::uint64_t total = files->total;
  // Clamping handles an offset past the end: offset 50 with 12 files gives start 12, and with no
  // rows returned end is 12 as well, so the loop does not run.
  const std::uint64_t start = std::min(offset, total);
  const std::uint64_t end = start + files->files.size();
  Json page = Json::array();
  std::string lines;
  for (std::uint64_t i = start; i < end; ++i) {
    // files holds just the requested page, so the running position is turned back into a page
    // index. The number printed for a file therefore restarts at 1 on each page.
    Json& e = files->files[i - start];
    std::string mark;
    if (string_member(e, "provenance") == "derived")
      mark = " | DERIVED (generated \u2014 not evidence)";
    else if (const Json* g = json_member(e, "likely_generated"); g && g->is_boolean() && g->get<bool>())
      mark =
          " | LIKELY GENERATED (looks like a r\u00e9sum\u00e9/cover letter and isn't flagged derived \u2014 may be a "
          "tailored copy)";
    lines +=
        fmt::format("{}[{}] {}\n  Chunks: {} | Last indexed: {}{}", i == start ? "" : "\n\n", i - start + 1,
                    text_or_unknown(e, "path"), signed_member(e, "chunks_count"), text_or_unknown(e, "added_at"), mark);
    // Moves the row out of the query result, so it has to follow the formatting that reads its
    // fields.
    page.push_back(std::move(e));
  }
  const std::uint64_t count = page.size();
  std::string text;
  if (count == 0) {
    text = query ? fmt::format("No indexed files match '{}'.", *query) : "No files are currently indexed in the vault.";
  } else {
    text = (query ? fmt::format("Indexed vault files matching '{}' ({} shown of {}):", *query, count, total)
                  : fmt::format("Indexed vault files ({} shown of {}):", count, total)) +
           "\n\n" + lines;
    text += paging_line(offset, count, total);
  }
  Json r = Json::object();
  r["count"] = count;
  r["files"] = std::move(page);
  r = pagination_json(std::move(r), total, count, offset, limit);
  log_agent_activity(state.app(), agent, client_ip, "list_ingested_files", args_text, message,
                     fmt::format("Returned: {} of {} indexed files", count, total));
  return tool_result(std::move(text), std::move(r));
}

}  // namespace mcp_server

namespace mcp_server {

// Labels an indexed document as source or derived. The comparison is exact, so a value such as
// Derived is refused before the index is consulted.
ToolReply handle_set_document_provenance(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                         Json arguments) {
  const std::string filename = string_member(arguments, "filename").value_or("");
  const std::string provenance = string_member(arguments, "provenance").value_or("");
  if (filename.empty() || (provenance != "source" && provenance != "derived"))
    return protocol_error(-32602, "Need 'filename' and 'provenance' ('source' or 'derived')");
  const auto scope = scope_of(state);
  // The lambda gives VTRY a function to return from, since the handler itself returns a ToolReply.
  // A name that does not resolve and a mark that cannot be stored thus arrive at one error branch.
  auto stored = [&]() -> db::DbResult<std::string> {
    const std::string resolved = VTRY(db::resolve_indexed_file(scope.db_path, scope.vault, filename));
    return db::set_document_provenance(scope.db_path, resolved, provenance, agent);
  }();
  const std::string args_text = fmt::format("filename='{}', provenance='{}'", filename, provenance);
  const std::string message = fmt::format("Agent marked '{}' as {}", filename, provenance);
  if (!stored) {
    const std::string error = db::fmt_db_error_redacted(stored.error());
    constexpr std::string_view prefix = "Query execution failed: ";
    // The agent gets the bare reason without the generic database prefix, while the log below
    // keeps the full error.
    const std::string detail = error.starts_with(prefix) ? error.substr(prefix.size()) : error;
    log_agent_activity(state.app(), agent, client_ip, "set_document_provenance", args_text, message, "Error: " + error);
    return tool_error_response(fmt::format("Could not set provenance for '{}': {}", filename, detail), detail);
  }
  log_agent_activity(state.app(), agent, client_ip, "set_document_provenance", args_text, message,
                     fmt::format("Success: {} -> {}", *stored, provenance));
  Json r = Json::object();
  r["status"] = "success";
  r["file_path"] = *stored;
  r["provenance"] = provenance;
  return tool_result(fmt::format("Marked '{}' as {}.", *stored, provenance), std::move(r));
}

ToolReply handle_find_duplicate_files(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                      Json arguments) {
  // Capped before the multiplication, so the byte count cannot overflow: the largest budget is
  // 16384 * 1,048,576 = 17,179,869,184 bytes.
  const std::uint64_t budget_mb = std::min<std::uint64_t>(count_argument(arguments, "hash_budget_mb", 1024), 16384);
  auto report = db::duplicates::find_duplicate_files(state.active_db_path(), budget_mb * 1'048'576);
  const std::string args_text = fmt::format("hash_budget_mb={}", budget_mb);
  const std::string message = fmt::format("Agent '{}' asked for the duplicate-file report", agent);
  if (!report) {
    const std::string error = db::fmt_db_error_redacted(report.error());
    log_agent_activity(state.app(), agent, client_ip, "find_duplicate_files", args_text, message, "Error: " + error);
    return tool_error("Failed to build the duplicate report: " + error);
  }
  const Json* summary = json_member(*report, "summary");
  const Json none = Json::object();
  // none is a named object because s is a reference and needs something that outlives this
  // statement. With a missing summary the counts are read from an empty object.
  const Json& s = summary && summary->is_object() ? *summary : none;
  const std::int64_t redundant = signed_member(s, "redundant_copies");
  const Json* complete = json_member(s, "complete");
  std::string text = fmt::format(
      "{} indexed file(s), {} missing on disk. {} group(s) of byte-identical files ({} redundant cop{}, {} chunk(s) in "
      "them); {} group(s) with the same folder/name but different content.{}",
      signed_member(s, "indexed_files"), signed_member(s, "missing_on_disk"), signed_member(s, "identical_groups"),
      redundant, redundant == 1 ? "y" : "ies", signed_member(s, "chunks_in_redundant_copies"),
      signed_member(s, "diverged_groups"),
      complete && complete->is_boolean() && !complete->get<bool>() ? " Incomplete: run again to continue hashing."
                                                                   : "");
  log_agent_activity(state.app(), agent, client_ip, "find_duplicate_files", args_text, message, "Success: " + text);
  // s points into the report, so the report may be moved only after the text has been built.
  return tool_result(std::move(text), std::move(*report));
}

}  // namespace mcp_server
