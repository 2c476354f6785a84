/*
 * Answers a memory search with one page of ranked chunks, as JSON or as readable text. The handler
 * checks the arguments, runs the search, drops notice entries, cuts the page out of the full hit
 * list in memory, and only then looks up file times and chunk positions for that page. Search and
 * position lookup share one connection and one snapshot, so the snapshot is committed after the
 * lookup. The helpers above the handler shape hits into the two output forms and do no database
 * work.
 */
#include "mcp_server/tools/search.hpp"

#include <fmt/format.h>

#include "db/core/connection.hpp"
#include "db/search/hybrid_search.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace mcp_server {

namespace {

// An absent member becomes an explicit null, so each hit in the JSON form carries the same keys.
util::Json copy_or_null(const util::Json& hit, const char* key) {
  const util::Json* m = json_member(hit, key);
  return m ? *m : util::Json(nullptr);
}

// The fallback also covers members of another type: a title stored as a number is shown as
// "Untitled" when that is the fallback.
std::string text_or(const util::Json& hit, const char* key, std::string_view fallback) {
  const util::Json* m = json_member(hit, key);
  return m && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

// Accepts integers only; a missing, text or fractional score such as 0.87 counts as 0.
std::int64_t relevance_of(const util::Json& hit) {
  const util::Json* m = json_member(hit, "relevance_score");
  if (!m) return 0;
  if (m->is_number_integer()) {
    // An unsigned value above INT64_MAX does not fit the return type and could come out negative,
    // so it is treated as 0 too.
    if (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return m->get<std::int64_t>();
  }
  return 0;
}

// Tries the three keys in order and passes over values it does not know: "response_format": "xml"
// with "format": "TEXT" gives "text". The result is one of two lower-case words, so the handler
// can compare it directly.
std::string output_format(const util::Json& args) {
  for (const char* key : {"response_format", "format", "output_format"}) {
    const util::Json* m = json_member(args, key);
    if (!m || !m->is_string()) continue;
    const auto& v = m->get_ref<const std::string&>();
    if (util::equals_ascii_ci(v, "text")) return "text";
    if (util::equals_ascii_ci(v, "json")) return "json";
  }
  return "json";
}

// Filters that were not set appear as null, which shows the agent what was and was not applied.
// The search mode is not among them; search_memory_body reports it separately.
util::Json filters_json(const db::SearchFilters& f) {
  auto opt = [](const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
  util::Json j = util::Json::object();
  j["document_type"] = opt(f.document_type);
  j["source_file"] = opt(f.source_file);
  j["date_from"] = opt(f.date_from);
  j["date_to"] = opt(f.date_to);
  j["include_derived"] = f.include_derived;
  j["provenance"] = opt(f.provenance);
  return j;
}

using ChunkLocations = std::unordered_map<std::string, db::ChunkLocation>;

// The search's list without its notice entries (those with a "message" key).
std::vector<util::Json> drop_message_fields(std::vector<util::Json> entries) {
  std::erase_if(entries, [](const util::Json& e) { return e.is_object() && e.contains("message"); });
  return entries;
}

// Hits without a text id are left out, so the list may be shorter than the page and must not be
// matched to it by index; locations are looked up by id instead.
std::vector<std::string> json_chunk_id_array(const std::vector<util::Json>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits)
    if (const util::Json* id = json_member(h, "chunk_id"); id && id->is_string()) ids.push_back(id->get<std::string>());
  return ids;
}

// The rank counts from 1 across all matches, while chunk_index is the stored position, to which
// the text form adds 1. A hit whose chunk was not located gets null for both position fields.
util::Json search_hit_to_json(const util::Json& hit, std::uint64_t rank, std::uint64_t total,
                              const ChunkLocations& locations) {
  std::optional<db::ChunkLocation> loc;
  if (const util::Json* id = json_member(hit, "chunk_id"); id && id->is_string()) {
    if (auto it = locations.find(id->get<std::string>()); it != locations.end()) loc = it->second;
  }
  util::Json r = util::json_object_with_room(15);
  r["match_number"] = rank;
  r["total_matches"] = total;
  r["chunk_index"] = loc ? util::Json(loc->position) : util::Json(nullptr);
  r["chunks_in_file"] = loc ? util::Json(loc->total) : util::Json(nullptr);
  r["relevance"] = relevance_of(hit);
  r["vector_similarity"] = copy_or_null(hit, "vector_similarity");
  r["chunk_id"] = copy_or_null(hit, "chunk_id");
  r["title"] = copy_or_null(hit, "title");
  // Several keys are renamed on the way out: document_type to type, date_modified to
  // last_modified, source_file to source, content to content_snippet. The text form reads the same
  // source keys, so a change to the hits' names has to be made in both.
  r["type"] = copy_or_null(hit, "document_type");
  r["last_modified"] = copy_or_null(hit, "date_modified");
  r["source"] = copy_or_null(hit, "source_file");
  r["provenance"] = copy_or_null(hit, "provenance");
  r["content_snippet"] = copy_or_null(hit, "content");
  r["search_type"] = copy_or_null(hit, "search_type");
  return r;
}

// Ranks continue across pages: with offset 20 the first hit of the page is match 21. The page must
// therefore start exactly at the given offset.
util::Json search_memory_body(const std::string& query, std::uint64_t total, std::uint64_t offset, std::uint64_t limit,
                              const db::SearchFilters& filters, const std::vector<util::Json>& page,
                              const ChunkLocations& locations) {
  util::Json body = util::json_object_with_room(8);
  body["query"] = query;
  body["mode"] = std::string(db::search_mode_text(filters.mode));
  body["total_matches"] = total;
  body["total"] = total;
  body["offset"] = offset;
  body["limit"] = limit;
  body["filters"] = filters_json(filters);
  util::Json results = util::Json::array();
  for (std::size_t i = 0; i < page.size(); ++i)
    results.push_back(search_hit_to_json(page[i], offset + i + 1, total, locations));
  body["results"] = std::move(results);
  return body;
}

// The readable form: header and one block per hit.
std::string search_memory_text(const std::string& query, std::uint64_t total, std::uint64_t offset,
                               const std::vector<util::Json>& page, const ChunkLocations& locations) {
  // With offset 20, 10 hits on the page and 45 in total this reads "showing 21–30 of 45".
  std::string text = fmt::format("Search results for '{}': showing {}–{} of {} total matches\n\n", query, offset + 1,
                                 offset + page.size(), total);
  for (std::size_t i = 0; i < page.size(); ++i) {
    const util::Json& hit = page[i];
    if (i > 0) text += "\n";
    text += fmt::format("[Match #{} of {} | relevance: {}]\n", offset + i + 1, total, relevance_of(hit));
    // The similarity line is left out when there is no number, unlike the fields further down,
    // which show a placeholder.
    if (const util::Json* v = json_member(hit, "vector_similarity"); v && v->is_number())
      text += fmt::format("Vector similarity: {:.3f}\n", v->get<double>());
    if (const util::Json* id = json_member(hit, "chunk_id"); id && id->is_string()) {
      // Positions count from 0, so position 0 in a file of 4 chunks is printed as "chunk 1 of 4".
      if (auto it = locations.find(id->get<std::string>()); it != locations.end())
        text += fmt::format("Position: chunk {} of {} in this file\n", it->second.position + 1, it->second.total);
    }
    text += "Chunk ID: " + text_or(hit, "chunk_id", "unknown") + "\n";
    text += "Title: " + text_or(hit, "title", "Untitled") + "\n";
    text += "Type: " + text_or(hit, "document_type", "unknown") + "\n";
    text += "Last Modified: " + text_or(hit, "date_modified", "unknown") + "\n";
    text += "Source: " + text_or(hit, "source_file", "Unknown Source") + "\n";
    text += "Content:\n";
    text += "\"" + text_or(hit, "content", "") + "\"\n";
  }
  return text;
}

}  // namespace

ToolReply handle_search_memory(McpServerState& state, const std::string& agent, const std::string& client_ip,
                               util::Json arguments) {
  // Arguments that are not an object are replaced by an empty one, so they end in the
  // missing-query error. It is a named local because args refers to it for the rest of the call.
  const util::Json empty = util::Json::object();
  const util::Json& args = arguments.is_object() ? arguments : empty;
  const util::Json* q = json_member(args, "query");
  if (!q || !q->is_string() || q->get_ref<const std::string&>().empty())
    return protocol_error(-32602, "Missing 'query' parameter");
  const std::string query = q->get<std::string>();
  // A null mode counts as not given. An unknown one is refused here, before the filters are parsed
  // and the search is run.
  if (const util::Json* mode = json_member(args, "mode"); mode && !mode->is_null()) {
    if (!mode->is_string() || !db::parse_search_mode(mode->get_ref<const std::string&>()))
      return protocol_error(-32602, "Invalid 'mode': use \"hybrid\" (default), \"keyword\" or \"semantic\"");
  }
  const std::uint64_t limit = limit_arg(args, 10, 50);
  const std::uint64_t offset = offset_arg(args);
  const std::string format = output_format(args);
  const db::SearchFilters filters = db::parse_search_filters(args);
  const std::string db_path = state.active_db_path();
  const std::string filters_text = db::search_filters_debug_text(filters);
  util::console::out(fmt::format("search_memory query='{}' limit={} offset={} filters={} format={}",
                                 util::console::excerpt(query), limit, offset, filters_text, format));

  // From here on each way out logs exactly once: through fail, in the no-match branch or after the
  // page is built. Refused arguments return earlier and leave no entry.
  auto log = [&](const std::string& response) {
    log_agent_activity(state.app(), agent, client_ip, "search_memory",
                       fmt::format("query='{}', limit={}, offset={}, filters={}, format={}", query, limit, offset,
                                   filters_text, format),
                       fmt::format("Agent searched memory for: '{}'", query), response);
  };

  // The same redacted error text goes to the activity log and into the reply, so neither shows the
  // raw database error.
  auto fail = [&](const db::DbError& e) {
    const std::string error = db::fmt_db_error_redacted(e);
    log("Error: " + error);
    return tool_error_response("Database search error: " + error, error);
  };
  // The search and the places of its hits on one connection, in one snapshot.
  auto conn = db::open_store(db_path);
  if (!conn) return fail(conn.error());
  // Only the page shown needs its files' times.
  auto found =
      db::hybrid_search_in_snapshot(*conn, query, filters, db::default_query_embedder(), db::FileTimes::Later);
  if (!found) return fail(found.error());
  std::vector<util::Json> hits = drop_message_fields(std::move(found->hits));
  // Counted after the notices are dropped, so they neither raise the total nor take up a place on
  // a page.
  const std::uint64_t total = hits.size();
  util::console::out(fmt::format("search_memory returned {} matches for '{}'", total, util::console::excerpt(query)));

  // No matches is a success; the body still repeats the query and filters, with an empty result
  // list.
  if (total == 0) {
    log("Returned: 0 matching chunks");
    util::Json body = search_memory_body(query, 0, offset, limit, filters, {}, {});
    if (format == "text") return tool_result("No matching document chunks found.", std::move(body));
    return tool_success(std::move(body));
  }
  std::vector<util::Json> page;
  // With 12 hits, offset 10 and limit 10 this takes the hits at index 10 and 11; an offset at or
  // past the total gives an empty page. Hits are moved out, so the list must not be read
  // afterwards.
  for (std::uint64_t i = offset; i < total && page.size() < limit; ++i) page.push_back(std::move(hits[i]));
  // The search was told to leave the times for later, so they have to be filled in before either
  // output form is built.
  db::add_file_times(page);
  // Runs before the commit, on the search's own rows and connection, so the positions belong to
  // the same state of the database as the hits.
  const ChunkLocations locations = db::locate_chunks(*conn, found->rows, json_chunk_id_array(page));
  (void)found->snapshot.commit();
  log(fmt::format("Returned: {} of {} matching chunks (offset {}, limit {})", page.size(), total, offset, limit));
  // Built for both formats: the text reply carries it as its structured part.
  util::Json body = search_memory_body(query, total, offset, limit, filters, page, locations);
  if (format == "text") return tool_result(search_memory_text(query, total, offset, page, locations), std::move(body));
  return tool_success(std::move(body));
}

}  // namespace mcp_server
