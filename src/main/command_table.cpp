/*
 * Ties command names to their handlers and hands them to the registry, and also holds the desktop
 * helpers for asking a yes or no question and for opening a target. One fixed table, built on
 * first use, feeds both the public span and the registration loop; a few further commands are
 * registered by hand after the loop. Questions and openings go through replaceable hook slots
 * first. With no answer from its slot, a question counts as No, while an opening falls back to
 * running xdg-open as a child process and turning its outcome into text for the user.
 */
#include "main/desktop_commands.hpp"
#include "main/update_service.hpp"
#include "platform/child_process.hpp"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace app {

namespace {

// The kind in each row is passed to the registry together with the handler, so moving a row
// between the two groups below means changing this letter as well as its place.
constexpr auto S = CommandKind::Sync;
constexpr auto A = CommandKind::Async;

// The array is a function-local static, so it is built once, on the first call, and the reference
// stays good afterwards. Its size is written out in both places: a row too many does not compile,
// but a row too few would leave a blank entry at the end that registration still walks over.
// Change both numbers along with the rows.
const std::array<DesktopCommand, 93>& table() {
  static const std::array<DesktopCommand, 93> commands{{
      // Answered at once, on the caller's thread.
      {"open_vault_file", S, cmd_open_vault_file},
      {"reopen_agent", S, cmd_reopen_agent},
      {"connect_agent", S, cmd_connect_agent},
      {"open_external_url", S, cmd_open_external_url},
      {"set_mcp_port", S, cmd_set_mcp_port},
      {"set_mcp_lan_access", S, cmd_set_mcp_lan_access},
      {"get_mcp_setup_info", S, cmd_get_mcp_setup_info},
      {"get_mcp_tools_list", S, cmd_get_mcp_tools_list},
      {"open_vault_folder", S, cmd_open_vault_folder},
      {"open_profile_file", S, cmd_open_profile_file},
      {"facts_file_open", S, cmd_facts_file_open},
      {"serve_connector_off_notice", S, cmd_serve_connector_off_notice},
      {"detect_installed_agents", S, cmd_detect_installed_agents},
      {"regenerate_mcp_pairing_code", S, cmd_regenerate_mcp_pairing_code},
      {"get_mcp_pairing_code", S, cmd_get_mcp_pairing_code},
      {"get_mcp_server_status", S, cmd_get_mcp_server_status},
      {"get_last_known_config", S, cmd_get_last_known_config},
      {"get_debug_seed_config", S, cmd_get_debug_seed_config},
      // Run as tasks.
      {"add_watch_root", A, cmd_add_watch_root},
      {"append_daily_log", A, cmd_append_daily_log},
      {"approve_access_request", A, cmd_approve_access_request},
      {"backup_database", A, cmd_backup_database},
      {"check_for_update", A, cmd_check_for_update},
      {"check_generated_document", A, cmd_check_generated_document},
      {"clear_database", A, cmd_clear_database},
      {"confirm_fact", A, cmd_confirm_fact},
      {"create_agent_token", A, cmd_create_agent_token},
      {"create_task", A, cmd_create_task},
      {"delete_agent_scope", A, cmd_delete_agent_scope},
      {"delete_fact", A, cmd_delete_fact},
      {"delete_job_posting", A, cmd_delete_job_posting},
      {"delete_task", A, cmd_delete_task},
      {"deny_access_request", A, cmd_deny_access_request},
      {"disable_device_sync", A, cmd_disable_device_sync},
      {"dismiss_fact_dispute", A, cmd_dismiss_fact_dispute},
      {"enable_device_sync", A, cmd_enable_device_sync},
      {"facts_file_apply", A, cmd_facts_file_apply},
      {"facts_file_export", A, cmd_facts_file_export},
      {"facts_file_preview", A, cmd_facts_file_preview},
      {"get_active_watch_path", A, cmd_get_active_watch_path},
      {"get_agent_ever_connected", A, cmd_get_agent_ever_connected},
      {"get_chat_receipts", A, cmd_get_chat_receipts},
      {"get_device_sync_root", A, cmd_get_device_sync_root},
      {"get_device_sync_status", A, cmd_get_device_sync_status},
      {"get_duplicate_report", A, cmd_get_duplicate_report},
      {"get_entities", A, cmd_get_entities},
      {"get_file_chunks", A, cmd_get_file_chunks},
      {"get_graph_health", A, cmd_get_graph_health},
      {"get_ingested_files", A, cmd_get_ingested_files},
      {"get_job_posting", A, cmd_get_job_posting},
      {"get_knowledge_graph_data", A, cmd_get_knowledge_graph_data},
      {"get_profile_summary", A, cmd_get_profile_summary},
      {"get_retirement_status", A, cmd_get_retirement_status},
      {"get_task_context", A, cmd_get_task_context},
      {"get_tasks", A, cmd_get_tasks},
      {"get_timeline_events", A, cmd_get_timeline_events},
      {"init_database", A, cmd_init_database},
      {"list_access_requests", A, cmd_list_access_requests},
      {"list_agent_scopes", A, cmd_list_agent_scopes},
      {"list_agent_tokens", A, cmd_list_agent_tokens},
      {"list_chat_messages", A, cmd_list_chat_messages},
      {"list_fact_domains", A, cmd_list_fact_domains},
      {"list_facts", A, cmd_list_facts},
      {"list_job_postings", A, cmd_list_job_postings},
      {"list_paired_devices", A, cmd_list_paired_devices},
      {"list_watch_roots", A, cmd_list_watch_roots},
      {"pair_device", A, cmd_pair_device},
      {"post_chat_message_as_human", A, cmd_post_chat_message_as_human},
      {"recategorize_fact", A, cmd_recategorize_fact},
      {"reject_fact", A, cmd_reject_fact},
      {"remove_watch_root", A, cmd_remove_watch_root},
      {"rescan_vault", A, cmd_rescan_vault},
      {"resolve_fact_dispute", A, cmd_resolve_fact_dispute},
      {"restart_mcp_server", A, cmd_restart_mcp_server},
      {"restore_database", A, cmd_restore_database},
      {"restore_fact", A, cmd_restore_fact},
      {"resume_device_sync_if_enabled", A, cmd_resume_device_sync_if_enabled},
      {"revoke_agent_token", A, cmd_revoke_agent_token},
      {"save_job_posting", A, cmd_save_job_posting},
      {"search_memory", A, cmd_search_memory},
      {"set_agent_fact_domains", A, cmd_set_agent_fact_domains},
      {"set_device_sync_root", A, cmd_set_device_sync_root},
      {"start_device_pairing", A, cmd_start_device_pairing},
      {"start_file_watcher", A, cmd_start_file_watcher},
      {"start_mcp_server", A, cmd_start_mcp_server},
      {"start_recurrence_maintenance", A, cmd_start_recurrence_maintenance},
      {"stop_mcp_server", A, cmd_stop_mcp_server},
      {"sync_with_paired_device", A, cmd_sync_with_paired_device},
      {"unlink_posting_document", A, cmd_unlink_posting_document},
      {"unpair_device", A, cmd_unpair_device},
      {"update_agent_scope", A, cmd_update_agent_scope},
      {"update_task", A, cmd_update_task},
      {"update_task_status", A, cmd_update_task_status},
  }};
  return commands;
}

// Said when the desktop has nothing that opens `target`: where it is, so the
// user can reach it another way.
std::string nothing_opens(const std::string& target) {
  return fmt::format("nothing on this computer is set up to open it. It is at {}", target);
}

// xdg-open with the target as its one argument; waits for its exit status.
// Status 3 is xdg-open's "no tool found to open it".
std::expected<void, std::string> spawn_xdg_open(const std::string& target) {
  auto ran = platform::run_child("xdg-open", {target});
  if (!ran) {
    // A start failure with ENOENT means that xdg-open itself was not found, which leaves the user
    // in the same position as exit status 3, so both give the same text. Other failures to run the
    // child keep their own message.
    if (ran.error().kind == platform::ChildFailure::Start && ran.error().error_number == ENOENT)
      return std::unexpected(nothing_opens(target));
    return std::unexpected(ran.error().message);
  }
  if (!ran->success()) {
    // This status is picked out before the general message below, which would otherwise show the
    // user a bare number instead of the reason.
    if (ran->exit_code() == 3) return std::unexpected(nothing_opens(target));
    // A child that did not exit normally, for instance one ended by a signal, has no exit status,
    // so -1 is shown in its place. An ordinary failure shows its own number: status 4 for
    // /tmp/a.pdf gives "xdg-open exited with status 4. It is at /tmp/a.pdf".
    return std::unexpected(fmt::format("xdg-open exited with status {}. It is at {}",
                                       WIFEXITED(ran->wait_status) ? ran->exit_code() : -1, target));
  }
  return {};
}

}  // namespace

// The span views the static table, so it can be kept without copying. It covers the table rows
// only; the commands that register_desktop_commands adds by hand do not appear in it.
std::span<const DesktopCommand> desktop_commands() { return table(); }

std::string not_available_text(std::string_view name) {
  return fmt::format("{} is not available in this build yet", name);
}

// Each table row is registered whether or not it has a handler, so the registry knows the name
// either way. A command added by hand at the end must not repeat a name from the table.
void register_desktop_commands(CommandRegistry& registry) {
  for (const auto& command : table()) {
    if (command.handler) {
      registry.add(std::string(command.name), command.kind, command.handler);
    } else {
      registry.add(std::string(command.name), command.kind,
                   [name = std::string(command.name)](const util::Json&, const CommandContext&) -> CommandResult {
                     return std::unexpected(not_available_text(name));
                   });
    }
  }
  // Not one of the 93: the page asks it to tell the user once that search
  // runs on keywords alone until the model is present.
  registry.add("get_semantic_search_status", CommandKind::Async, cmd_get_semantic_search_status);
  // Nor these: the Knowledge Graph page's edits.
  registry.add("update_entity", CommandKind::Async, cmd_update_entity);
  registry.add("merge_entities", CommandKind::Async, cmd_merge_entities);
  registry.add("delete_entity", CommandKind::Async, cmd_delete_entity);
  registry.add("delete_relationship", CommandKind::Async, cmd_delete_relationship);
}

// Calling a slot gives an optional, and the two functions that use these slots treat an empty one
// differently: confirm_dialog takes it as No, while open_with_default_handler goes on to xdg-open.
util::HookSlot<ConfirmDialog> confirm_dialog_hook;
util::HookSlot<DefaultOpener> default_opener_hook;

bool confirm_dialog(const std::string& title, const std::string& message) {
  try {
    // Only an explicit yes gives true. No answer from the slot becomes false here, so an action
    // that waits on this question does not go ahead by default.
    return confirm_dialog_hook.call(title, message).value_or(false);
  } catch (...) {
    return false;  // a failed dialog counts as No
  }
}

// Keeps the order of the rows and any repeats, and passes over rows without a usable id instead of
// failing. Rows with root_id "a", root_id 7, no root_id and root_id "a" again give "a", "a", so
// the result can be shorter than the input and positions need not match.
std::vector<std::string> collect_root_ids(std::span<const util::Json> rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto id = row.find("root_id");
    if (id != row.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::expected<void, std::string> open_with_default_handler(const std::string& target) {
  // Two layers are unpacked here: the optional says whether the hook answered, and the value
  // inside says whether the opening worked. An error from the hook is returned as it is and does
  // not lead to a second try with xdg-open.
  if (auto opened = default_opener_hook.call(target)) return *opened;
  // This waits for the child to exit, so the caller's thread is held until xdg-open returns.
  return spawn_xdg_open(target);
}

}  // namespace app
