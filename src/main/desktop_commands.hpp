#pragma once
// The desktop commands the UI invokes by name: all 93 names with their
// answering kind (18 answered at once, 75 run as tasks), and the bodies built
// so far. A name whose body is not part of this build answers
// "<name> is not available in this build yet", never a made-up success.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/commands.hpp"
#include "util/hook_slot.hpp"

namespace app {

struct DesktopCommand {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;  // empty: not in this build
};

// Every desktop command, in one table: the sync ones first, then the tasks.
std::span<const DesktopCommand> desktop_commands();

// Adds every desktop command to the registry, and get_semantic_search_status.
void register_desktop_commands(CommandRegistry& registry);

std::string not_available_text(std::string_view name);

// The yes/no question destructive commands ask first. The window shell installs
// the dialog; with none installed (no window) the answer is No, so nothing is
// destroyed unasked. Called from task threads; may block until answered.
using ConfirmDialog = std::function<bool(const std::string& title, const std::string& message)>;
extern util::HookSlot<ConfirmDialog> confirm_dialog_hook;
bool confirm_dialog(const std::string& title, const std::string& message);

// The text "root_id" of every watch-root row that has one, in row order; rows
// without a text "root_id" are skipped.
std::vector<std::string> collect_root_ids(std::span<const util::Json> rows);

// Opens a file, folder or address with the desktop's default handler, handed
// over as one argument (never through a shell). Returns the system's error
// text on failure. Tests replace it.
using DefaultOpener = std::function<std::expected<void, std::string>(const std::string& target)>;
extern util::HookSlot<DefaultOpener> default_opener_hook;
[[nodiscard]] std::expected<void, std::string> open_with_default_handler(const std::string& target);

// Bodies, by area (one file each).
CommandResult cmd_init_database(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_start_file_watcher(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_rescan_vault(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_active_watch_path(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_add_watch_root(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_remove_watch_root(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_list_watch_roots(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_ingested_files(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_file_chunks(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_clear_database(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_open_vault_file(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_open_vault_folder(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_open_profile_file(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_open_external_url(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_backup_database(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_restore_database(const util::Json& args, const CommandContext& ctx);

CommandResult cmd_search_memory(const util::Json& args, const CommandContext& ctx);
// Whether the semantic side of search works (the model is loaded), and where
// the model's files belong: {semantic, model_name, model_dir}.
CommandResult cmd_get_semantic_search_status(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_duplicate_report(const util::Json& args, const CommandContext& ctx);
// The hashing budget in bytes for a requested number of megabytes.
std::uint64_t duplicate_hash_budget_bytes(std::optional<std::uint64_t> megabytes);

// Knowledge graph, profile and timeline.
CommandResult cmd_get_entities(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_knowledge_graph_data(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_graph_health(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_profile_summary(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_timeline_events(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_append_daily_log(const util::Json& args, const CommandContext& ctx);
// The Knowledge Graph page's edits: rename or retype, fold, delete.
CommandResult cmd_update_entity(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_merge_entities(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_delete_entity(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_delete_relationship(const util::Json& args, const CommandContext& ctx);

// Facts: review, the facts file, the check of a generated document.
// The edits object of confirm and resolve: only the arguments that were sent.
util::Json build_fact_edits(const std::optional<std::string>& statement, const std::optional<util::Json>& fields,
                            const std::optional<std::vector<std::string>>& tags);
CommandResult cmd_list_facts(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_list_fact_domains(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_confirm_fact(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_resolve_fact_dispute(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_reject_fact(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_restore_fact(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_delete_fact(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_dismiss_fact_dispute(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_recategorize_fact(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_check_generated_document(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_facts_file_export(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_facts_file_preview(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_facts_file_apply(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_facts_file_open(const util::Json& args, const CommandContext& ctx);

// Tasks: the list, the detail, edits, status changes and recurring tasks.
CommandResult cmd_enable_device_sync(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_disable_device_sync(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_resume_device_sync_if_enabled(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_device_sync_status(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_start_device_pairing(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_pair_device(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_list_paired_devices(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_unpair_device(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_sync_with_paired_device(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_device_sync_root(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_set_device_sync_root(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_tasks(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_task_context(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_create_task(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_update_task(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_update_task_status(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_delete_task(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_start_recurrence_maintenance(const util::Json& args, const CommandContext& ctx);

CommandResult cmd_list_job_postings(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_job_posting(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_save_job_posting(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_delete_job_posting(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_unlink_posting_document(const util::Json& args, const CommandContext& ctx);

CommandResult cmd_set_mcp_port(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_start_mcp_server(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_stop_mcp_server(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_restart_mcp_server(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_serve_connector_off_notice(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_mcp_server_status(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_mcp_pairing_code(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_regenerate_mcp_pairing_code(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_last_known_config(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_debug_seed_config(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_set_mcp_lan_access(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_mcp_setup_info(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_mcp_tools_list(const util::Json& args, const CommandContext& ctx);

CommandResult cmd_detect_installed_agents(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_connect_agent(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_reopen_agent(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_agent_ever_connected(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_list_agent_scopes(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_update_agent_scope(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_delete_agent_scope(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_set_agent_fact_domains(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_list_agent_tokens(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_create_agent_token(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_revoke_agent_token(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_list_access_requests(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_approve_access_request(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_deny_access_request(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_list_chat_messages(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_get_chat_receipts(const util::Json& args, const CommandContext& ctx);
CommandResult cmd_post_chat_message_as_human(const util::Json& args, const CommandContext& ctx);

}  // namespace app
