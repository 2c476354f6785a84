/*
 * Holds the catalogue of agent tools as one constant table and answers lookups by name from it. A
 * call's name leads through find_tool to its row, which gives the handler and says whether result
 * paths are rewritten; tool_scope_tier uses the same lookup for the access tier. The table is
 * fixed at compile time and nothing here changes it, so lookups need no lock.
 */
#include "mcp_server/tools/tool_table.hpp"

#include "mcp_server/tools/chat.hpp"
#include "mcp_server/tools/data.hpp"
#include "mcp_server/tools/documents.hpp"
#include "mcp_server/tools/facts.hpp"
#include "mcp_server/tools/graph.hpp"
#include "mcp_server/tools/postings.hpp"
#include "mcp_server/tools/profile.hpp"
#include "mcp_server/tools/search.hpp"
#include "mcp_server/tools/sync.hpp"
#include "mcp_server/tools/tasks.hpp"
#include "mcp_server/tools/timeline.hpp"

namespace mcp_server {

namespace {

// Short names that keep each row below on one line; they add no tiers or path modes of their own.
constexpr std::string_view P = kProfileTier;
constexpr std::string_view C = kCommunicationTier;
constexpr std::string_view F = kFullRwTier;
constexpr ResultPaths kept = ResultPaths::Kept;
constexpr ResultPaths rewritten = ResultPaths::Rewritten;

// Each row gives name, tier, path handling and handler, in the order of ToolEntry's fields. The
// name is what find_tool compares, so it must be unique: of two equal names only the first row
// would be found. The tier is set row by row, not by group; among the task tools only delete_task
// needs full_rw. The group comments do not always name the handler's header either:
// append_daily_log stands under profile but is declared in tools/timeline.hpp.
constexpr ToolEntry kTools[] = {
    // tools/search
    {"search_memory", C, rewritten, handle_search_memory},
    // tools/profile
    {"fetch_profile_summary", P, kept, handle_fetch_profile_summary},
    {"update_profile", P, kept, handle_update_profile},
    {"append_daily_log", C, kept, handle_append_daily_log},
    // tools/documents
    {"create_document", F, rewritten, handle_create_document},
    {"create_data_file", F, rewritten, handle_create_data_file},
    {"update_document", F, rewritten, handle_update_document},
    {"append_document", F, rewritten, handle_append_document},
    {"delete_document", F, rewritten, handle_delete_document},
    {"fetch_document", C, rewritten, handle_fetch_document},
    {"summarize_document", C, kept, handle_summarize_document},
    {"get_table_rows", C, kept, handle_get_table_rows},
    {"get_vault_schema", C, kept, handle_get_vault_schema},
    {"ingest_structured_data", F, rewritten, handle_ingest_structured_data},
    {"set_document_provenance", F, rewritten, handle_set_document_provenance},
    {"verify_document_claims", C, rewritten, handle_verify_document_claims},
    // tools/index
    {"list_ingested_files", C, rewritten, handle_list_ingested_files},
    {"get_index_status", C, rewritten, handle_get_index_status},
    {"reindex_file", F, rewritten, handle_reindex_file},
    {"find_duplicate_files", C, kept, handle_find_duplicate_files},
    // tools/graph
    {"query_knowledge_graph", C, kept, handle_query_knowledge_graph},
    {"browse_knowledge_graph", C, kept, handle_browse_knowledge_graph},
    {"get_timeline_events", C, kept, handle_get_timeline_events},
    {"search_entities", C, kept, handle_search_entities},
    {"suggest_entities", C, kept, handle_suggest_entities},
    {"get_entity", C, kept, handle_get_entity},
    {"get_graph_health", C, kept, handle_get_graph_health},
    {"upsert_entity", F, kept, handle_upsert_entity},
    {"batch_upsert_entities", F, kept, handle_batch_upsert_entities},
    {"delete_entity", F, kept, handle_delete_entity},
    {"merge_entities", F, kept, handle_merge_entities},
    {"add_relationship", F, kept, handle_add_relationship},
    {"batch_add_relationships", F, kept, handle_batch_add_relationships},
    {"delete_relationship", F, kept, handle_delete_relationship},
    // tools/facts
    {"get_facts", C, kept, handle_get_facts},
    {"propose_fact", C, kept, handle_propose_fact},
    {"propose_facts", C, kept, handle_propose_facts},
    // tools/tasks
    {"create_task", C, kept, handle_create_task},
    {"update_task", C, kept, handle_update_task},
    {"update_task_status", C, kept, handle_update_task_status},
    {"delete_task", F, kept, handle_delete_task},
    {"list_tasks", C, kept, handle_list_tasks},
    {"search_tasks", C, kept, handle_search_tasks},
    {"get_task_context", C, kept, handle_get_task_context},
    {"claim_task", C, kept, handle_claim_task},
    {"release_task", C, kept, handle_release_task},
    {"link_outcome_to_task", C, kept, handle_link_outcome_to_task},
    // tools/chat
    {"post_message", C, kept, handle_post_message},
    {"read_messages", C, kept, handle_read_messages},
    {"whats_new", C, kept, handle_whats_new},
    {"ack_message", C, kept, handle_ack_message},
    // tools/postings
    {"save_job_posting", C, kept, handle_save_job_posting},
    {"get_job_postings", C, kept, handle_get_job_postings},
    {"link_document_to_posting", C, rewritten, handle_link_document_to_posting},
    // tools/sync
    {"get_sync_status", C, kept, handle_get_sync_status},
};

}  // namespace

// A view of the table itself, not a copy; it stays valid for the whole run.
std::span<const ToolEntry> tool_table() { return kTools; }

// Goes through the rows in order and wants an exact match, case included: "Create_Task" finds
// nothing. The pointer leads into the constant table, so callers may keep it and must not free it.
const ToolEntry* find_tool(std::string_view name) {
  for (const auto& entry : kTools)
    if (entry.name == name) return &entry;
  return nullptr;
}

// An unknown name gets the full_rw tier, so a misspelt name or a tool left out of the table asks
// for more access, not less. For example "list_tasks" gives communication, while "list_task" gives
// full_rw. The answer says nothing about whether the tool exists; find_tool tells that.
std::string_view tool_scope_tier(std::string_view tool_name) {
  const ToolEntry* entry = find_tool(tool_name);
  return entry ? entry->tier : kFullRwTier;
}

}  // namespace mcp_server
