/*
 * Turns agents' task calls into calls on the db::tasks store and the outcomes into replies. A
 * handler reads its arguments through the small readers at the top, and where a required text is
 * missing or empty it answers with a protocol error before touching the store. Otherwise it calls
 * the store on the active database, and some handlers then update the vault's mirror files. The
 * outcome goes to finish, which logs the call and builds the reply. Change events come last and
 * only for a change that took effect, so reads, dry runs, conflicts and refused claims announce
 * nothing.
 */
#include "mcp_server/tools/tasks.hpp"

#include <limits>

#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/tasks/tasks.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "mirrors/tasks.hpp"
#include "util/console.hpp"

namespace mcp_server {

using util::Json;
namespace tasks = db::tasks;

namespace {

// Null when args is not an object or lacks the key. A key that holds JSON null still gives a
// pointer, which the typed readers below then turn down by type. The pointer looks into args, so
// it holds only while args is neither changed nor destroyed.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A value of another type counts as absent, not as an error: a priority of 3 reads as no priority.
// An empty text is kept, so callers can tell it from an absent one; required_arg is the reader
// that refuses it.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  const Json* m = member(args, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Present, a text and not empty.
std::optional<std::string> required_arg(const Json& args, const char* key) {
  auto value = text_arg(args, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Only the JSON value true sets a flag. An absent key, the number 1 or the text "true" all read as
// false, so a deletion is a dry run only when dry_run is really true.
bool flag_arg(const Json& args, const char* key) {
  const Json* m = member(args, key);
  return m && m->is_boolean() && m->get<bool>();
}

// Nullopt means the key is absent or not an array. Any array, even an empty one, goes through
// json_string_array instead.
std::optional<std::vector<std::string>> list_arg(const Json& args, const char* key) {
  const Json* m = member(args, key);
  if (!m || !m->is_array()) return std::nullopt;
  return json_string_array(*m);
}

// A whole number of zero or more; a negative one, a fraction, 2.0 or "5" counts as absent, so the
// caller's default applies instead of an error.
std::optional<std::uint64_t> count_arg(const Json& args, const char* key) {
  const Json* m = member(args, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such first: one above 2^63 - 1 would come out negative through the
  // signed read below and be taken for absent.
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  const auto v = m->get<std::int64_t>();
  return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}

// A whole number within the signed 64-bit range; 2.0, "3" or 2^63 count as absent.
std::optional<std::int64_t> version_arg(const Json& args) {
  const Json* m = member(args, "expected_version");
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto v = m->get<std::uint64_t>();
    // Compared while still unsigned, because the cast would turn 2^63 into a negative version.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // Negative versions pass through here, unlike in count_arg; comparing them is left to the store.
  return m->get<std::int64_t>();
}

// The default stands in for an absent or unusable limit, and the clamp then applies to whatever
// came out. With a default of 20 and a maximum of 100, a limit of 500 gives 100, 0 gives 1, and -5
// gives 20 because count_arg treats it as absent.
std::uint64_t bounded_limit(const Json& args, std::uint64_t fallback, std::uint64_t max) {
  return std::clamp<std::uint64_t>(count_arg(args, "limit").value_or(fallback), 1, max);
}

// -32602 is JSON-RPC's code for invalid params. Handlers return this before they reach the store
// or finish, so a call turned down here gets no activity entry from finish.
ToolReply missing(std::string message) { return protocol_error(-32602, std::move(message)); }

std::string redacted(const db::DbError& e) { return db::fmt_db_error_redacted(e); }

// Shared by create and update, so a field added here reaches both. The title comes in separately
// because the callers have already checked that it is there and not empty. Other texts stay
// nullopt when absent, while all_day has no absent state and falls back to false.
tasks::TaskFields fields_of(const Json& args, std::string title) {
  return {.title = std::move(title),
          .description = text_arg(args, "description"),
          .due_date = text_arg(args, "due_date"),
          .priority = text_arg(args, "priority"),
          .category = text_arg(args, "category"),
          .start_at = text_arg(args, "start_at"),
          .end_at = text_arg(args, "end_at"),
          .all_day = flag_arg(args, "all_day"),
          .location = text_arg(args, "location"),
          .recurrence_rule = text_arg(args, "recurrence_rule")};
}

// Rewrites the task's mirror file; a failure is only a warning.
void refresh_task_file(const McpServerState& state, const Json& task, std::string_view warning, bool to_stderr) {
  // The store already holds the change when this runs, so a failed write neither undoes it nor
  // alters the agent's reply. The flag to_stderr only picks the console stream for the warning.
  if (auto written = mirrors::write_task_file(state.active_vault_root(), task); !written) {
    const std::string line = fmt::format("Warning: {}: {}", warning, written.error());
    to_stderr ? util::console::err(line) : util::console::out(line);
  }
}

// The log entry and the reply of a call that reached the store.
ToolReply finish(const McpServerState& state, const std::string& agent, const std::string& client_ip,
                 std::string_view tool, const std::string& arguments_text, const std::string& message,
                 const db::DbResult<Json>& outcome, const std::string& success_response, std::string_view failure) {
  // On failure success_response is ignored, so callers may pass an empty text or one built before
  // they looked at the outcome. The database error goes through redacted both here and in the
  // reply below.
  const std::string response = outcome ? success_response : "Error: " + redacted(outcome.error());
  // Logged before the reply is built, for success and failure alike. Without an app handle
  // log_agent_activity returns at once and the call goes on unlogged.
  log_agent_activity(state.app(), agent, client_ip, tool, arguments_text, message, response);
  // The agent sees the tool's own failure text in front of the error, such as "Failed to create
  // task: ...", while the log entry starts with "Error: ". This is a tool error, not the protocol
  // error that missing arguments get.
  if (!outcome) return tool_error(fmt::format("{}: {}", failure, redacted(outcome.error())));
  return tool_success(*outcome);
}

// Used for the log text alone, so a stored task without a text id still counts as created.
std::string id_or_unknown(const Json& task) {
  return task.contains("id") && task["id"].is_string() ? task["id"].get<std::string>() : "unknown";
}

}  // namespace

// Stores the task, mirrors it to its file, logs the call and then announces it. The event names
// entities and graph besides tasks, unlike a plain update, because a new task can bring related
// entities with it.
ToolReply handle_create_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             Json arguments) {
  const auto title = required_arg(arguments, "title");
  if (!title) return missing("Missing 'title' parameter");
  // Read once at the start, so the whole call works from one path.
  const std::string db_path = state.active_db_path();
  auto outcome = tasks::create_task(db_path, fields_of(arguments, *title), list_arg(arguments, "related_entities"),
                                    list_arg(arguments, "expected_outcomes"));
  if (outcome) refresh_task_file(state, *outcome, "failed to write task vault file", false);
  // The success text needs the id from the outcome, so it is built only when there is one; reading
  // through a failed outcome would be undefined.
  ToolReply reply = finish(state, agent, client_ip, "create_task", fmt::format("title='{}'", *title),
                           fmt::format("Agent created task '{}'", *title), outcome,
                           outcome ? fmt::format("Success: created task '{}'", id_or_unknown(*outcome)) : "",
                           "Failed to create task");
  if (outcome) {
    emit_vault_data_changed(state, {"tasks", "entities", "graph"}, "create_task",
                            fmt::format("Agent created task '{}'", *title));
  }
  return reply;
}

// The title is required even when only another field is to change, since fields_of builds the
// whole set of fields for the store. Related entities and expected outcomes are not read here;
// only create_task passes them on.
ToolReply handle_update_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             Json arguments) {
  const auto task_id = required_arg(arguments, "task_id");
  const auto title = required_arg(arguments, "title");
  if (!task_id || !title) return missing("Missing required parameters: task_id, title");
  auto outcome = tasks::update_task(state.active_db_path(), *task_id, fields_of(arguments, *title));
  if (outcome) refresh_task_file(state, *outcome, "failed to refresh task vault file", false);
  // The success text uses only the arguments, so it can be built without asking whether the update
  // worked.
  ToolReply reply =
      finish(state, agent, client_ip, "update_task", fmt::format("task_id='{}', title='{}'", *task_id, *title),
             fmt::format("Agent updated task '{}'", *task_id), outcome,
             fmt::format("Success: updated task '{}'", *task_id), "Failed to update task");
  if (outcome) emit_vault_data_changed(state, {"tasks"}, "update_task", fmt::format("Agent updated task '{}'", *title));
  return reply;
}

// A dry run goes through the same store call and reports the same counts, but leaves the mirror
// files alone and sends no event. The wording of the log entry tells a preview from a real
// deletion.
ToolReply handle_delete_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                             Json arguments) {
  const auto task_id = required_arg(arguments, "task_id");
  if (!task_id) return missing("Missing 'task_id' parameter");
  const bool dry_run = flag_arg(arguments, "dry_run");
  const std::string db_path = state.active_db_path();
  auto outcome = tasks::delete_task(db_path, *task_id, dry_run);
  std::string response;
  if (outcome) {
    const Json& r = *outcome;
    // A missing count, or one that is not a whole number, shows as 0. The contains test has to
    // come first, because r is const and indexing a const object by an absent key is undefined.
    auto integer = [&](const char* key) -> std::int64_t {
      return r.contains(key) && r[key].is_number_integer() ? r[key].get<std::int64_t>() : 0;
    };
    const std::size_t instances =
        r.contains("future_instances") && r["future_instances"].is_array() ? r["future_instances"].size() : 0;
    response = dry_run ? fmt::format("Dry run: task '{}' would delete {} outcomes, {} instances", *task_id,
                                     integer("outcome_count"), instances)
                       : fmt::format("Success: deleted task '{}' ({} outcomes, {} instances)", *task_id,
                                     integer("outcome_count"), instances);
    // Runs after the store's deletion and gets its result r to work from. The outcome of the file
    // removal is dropped on purpose: the task is already gone from the store, and the reply
    // reports that.
    if (!dry_run) (void)mirrors::remove_task_files(db_path, state.active_vault_root(), *task_id, r);
  }
  ToolReply reply = finish(state, agent, client_ip, "delete_task",
                           fmt::format("task_id='{}', dry_run={}", *task_id, dry_run ? "true" : "false"),
                           (dry_run ? "Agent previewed deleting task '" : "Agent deleted task '") + *task_id + "'",
                           outcome, response, "Failed to delete task");
  // A dry run changed nothing, so nobody is told to reload.
  if (outcome && !dry_run) {
    emit_vault_data_changed(state, {"tasks"}, "delete_task", fmt::format("Agent deleted task '{}'", *task_id));
  }
  return reply;
}

namespace {

// First the number of tasks on this page, then the total the store reports. They differ on a full
// page or past the end: an empty page with a total of 45 gives {0, 45}. A part that is missing or
// of another type counts as 0.
std::pair<std::size_t, std::uint64_t> page_counts(const Json& page) {
  const std::size_t n = page.contains("tasks") && page["tasks"].is_array() ? page["tasks"].size() : 0;
  const std::uint64_t total =
      page.contains("total") && page["total"].is_number_unsigned() ? page["total"].get<std::uint64_t>() : 0;
  return {n, total};
}

}  // namespace

// Reads one page and changes nothing, so there is no mirror file to write and no event to send.
ToolReply handle_list_tasks(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            Json arguments) {
  std::optional<std::string> status = text_arg(arguments, "status");
  // "all" means the same as no filter. Comparing an empty optional with a text is simply false, so
  // an absent status needs no test of its own.
  if (status == "all") status.reset();
  const std::uint64_t limit = bounded_limit(arguments, 20, 100);
  const std::uint64_t offset = count_arg(arguments, "offset").value_or(0);
  auto outcome = tasks::get_tasks(state.active_db_path(), status, limit, offset);
  std::string response;
  if (outcome) {
    const auto [n, total] = page_counts(*outcome);
    // With n at 0 and a total of 45, as when the offset lies past the last task, the log reads "No
    // tasks found (45 total)". The total keeps that apart from an empty list.
    response = "Success: " + (n > 0 ? fmt::format("Found {} task(s) in this page ({} total)", n, total)
                                    : fmt::format("No tasks found ({} total)", total));
  }
  // Log text only: a filter of "open" shows as Some("open"), no filter as None.
  const std::string status_text = status ? fmt::format("Some(\"{}\")", *status) : "None";
  return finish(state, agent, client_ip, "list_tasks",
                fmt::format("status={}, limit={}, offset={}", status_text, limit, offset), "Agent listed tasks",
                outcome, response, "Failed to list tasks");
}

// Works like the listing, with a smaller page: 10 by default and 50 at most. An empty query is
// refused, not taken as a search for everything.
ToolReply handle_search_tasks(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              Json arguments) {
  const auto query = required_arg(arguments, "query");
  if (!query) return missing("Missing 'query' parameter");
  const std::uint64_t limit = bounded_limit(arguments, 10, 50);
  const std::uint64_t offset = count_arg(arguments, "offset").value_or(0);
  auto outcome = tasks::search_tasks(state.active_db_path(), *query, limit, offset);
  std::string response;
  if (outcome) {
    const auto [n, total] = page_counts(*outcome);
    response =
        "Success: " + (n > 0 ? fmt::format("Found {} task(s) matching '{}' in this page ({} total)", n, *query, total)
                             : fmt::format("No tasks found matching '{}' ({} total)", *query, total));
    (*outcome)["query"] = *query;
  }
  // By now the query has been added to the outcome, so the reply built from it carries the query
  // next to the tasks. Adding it after this call would leave it out.
  return finish(state, agent, client_ip, "search_tasks",
                fmt::format("query='{}', limit={}, offset={}", *query, limit, offset),
                fmt::format("Agent searched tasks for '{}'", *query), outcome, response, "Failed to search tasks");
}

// A plain read: no mirror file and no event, only the log entry and the reply from finish.
ToolReply handle_get_task_context(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                  Json arguments) {
  const auto task_id = required_arg(arguments, "task_id");
  if (!task_id) return missing("Missing 'task_id' parameter");
  auto outcome = tasks::get_task_context(state.active_db_path(), *task_id);
  return finish(state, agent, client_ip, "get_task_context", fmt::format("task_id='{}'", *task_id),
                fmt::format("Agent retrieved task context for '{}'", *task_id), outcome,
                fmt::format("Success: retrieved context for task '{}'", *task_id), "Failed to get task context");
}

// Changes the status under the agent's name, with an optional expected version. A conflict is not
// an error: the agent gets the store's result as a success and has to look at status_updated in
// it, while the log entry says "Conflict".
ToolReply handle_update_task_status(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                    Json arguments) {
  const auto task_id = required_arg(arguments, "task_id");
  const auto status = required_arg(arguments, "status");
  if (!task_id || !status) return missing("Missing required parameters: task_id, status");
  auto outcome = tasks::update_task_status(state.active_db_path(), *task_id, *status, agent, version_arg(arguments));
  bool applied = false;
  std::string response;
  if (outcome) {
    const Json& r = *outcome;
    // Only an explicit false means the change was refused; a result without status_updated counts
    // as applied. The later steps hang on this flag, so a conflict rewrites no file and sends no
    // event.
    applied = !(r.contains("status_updated") && r["status_updated"] == false);
    // The task may come nested under "task" or be the result itself; the mirror file needs the
    // task alone.
    if (applied)
      refresh_task_file(state, r.contains("task") ? r["task"] : r, "failed to refresh task vault file", true);
    response = applied ? fmt::format("Success: updated task '{}' to {}", *task_id, *status)
                       : fmt::format("Conflict: task '{}' was already changed by another agent", *task_id);
  }
  ToolReply reply =
      finish(state, agent, client_ip, "update_task_status", fmt::format("task_id='{}', status='{}'", *task_id, *status),
             fmt::format("Agent updated task '{}' status to {}", *task_id, *status), outcome, response,
             "Failed to update task status");
  if (outcome && applied) {
    emit_vault_data_changed(state, {"tasks"}, "update_task_status",
                            fmt::format("Agent updated task status to {}", *status));
  }
  return reply;
}

// Records what came of a task and writes it to the vault as a file of its own. The four required
// texts are checked together, so one message names them all whichever is missing.
ToolReply handle_link_outcome_to_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                                      Json arguments) {
  const auto task_id = required_arg(arguments, "task_id");
  const auto type = required_arg(arguments, "outcome_type");
  const auto title = required_arg(arguments, "title");
  const auto date = required_arg(arguments, "date");
  if (!task_id || !type || !title || !date) {
    return missing("Missing required parameters: task_id, outcome_type, title, date");
  }
  // Taken as it stands, whatever its JSON type, since no typed reader is used. An explicit null is
  // therefore passed on as a JSON null, while an absent key becomes nullopt.
  const Json* evidence = member(arguments, "evidence");
  const std::string db_path = state.active_db_path();
  auto outcome = tasks::record_outcome(db_path, *task_id, *type, *title, text_arg(arguments, "description"), *date,
                                       list_arg(arguments, "related_entities"),
                                       evidence ? std::optional<Json>(*evidence) : std::nullopt);
  if (outcome) {
    // The title is only for the outcome's file, so a failed lookup or a title that is not a text
    // leaves this placeholder and does not stop the call.
    std::string task_title = "Unknown Task";
    if (auto task = tasks::get_task(db_path, *task_id); task && (*task)["title"].is_string())
      task_title = (*task)["title"];
    // The file is written from the agent's raw arguments plus the id the store gave. The outcome
    // is already recorded, so a failure here is a warning and the reply still reports success.
    if (auto written = mirrors::write_outcome_file(state.active_vault_root(), (*outcome)["outcome_id"].get<std::string>(),
                                          arguments, task_title);
        !written) {
      util::console::err("Warning: failed to write outcome vault file: " + written.error());
    }
  }
  ToolReply reply = finish(state, agent, client_ip, "link_outcome_to_task",
                           fmt::format("task_id='{}', outcome_type='{}', title='{}'", *task_id, *type, *title),
                           fmt::format("Agent linked outcome to task '{}'", *task_id), outcome,
                           fmt::format("Success: linked outcome to task '{}'", *task_id), "Failed to link outcome");
  if (outcome) {
    emit_vault_data_changed(state, {"tasks", "entities", "graph"}, "link_outcome_to_task",
                            fmt::format("Agent linked outcome to task '{}'", *task_id));
  }
  return reply;
}

namespace {

// Claim and release: a refusal is a success with its reason; only a change
// that took effect is announced to the desktop and to every session.
ToolReply claim_or_release(McpServerState& state, const std::string& agent, const std::string& client_ip,
                           const std::string& task_id, bool claim, const db::DbResult<Json>& outcome) {
  const char* flag = claim ? "claimed" : "released";
  // The flag must be there and be true; a result without it counts as refused. That is the
  // opposite default from status_updated above, so a claim is never announced on a doubtful
  // result.
  const bool done = outcome && (*outcome).contains(flag) && (*outcome)[flag] == true;
  std::string response;
  if (outcome) {
    response = claim ? (done ? fmt::format("Success: '{}' claimed task '{}'", agent, task_id)
                             : fmt::format("Denied: '{}' could not claim task '{}'", agent, task_id))
                     : (done ? fmt::format("Success: '{}' released task '{}'", agent, task_id)
                             : fmt::format("No-op: '{}' does not hold the claim on task '{}'", agent, task_id));
  }
  const char* tool = claim ? "claim_task" : "release_task";
  ToolReply reply =
      finish(state, agent, client_ip, tool, fmt::format("task_id='{}'", task_id),
             fmt::format("Agent '{}' attempted to {} task '{}'", agent, claim ? "claim" : "release", task_id), outcome,
             response, claim ? "Failed to claim task" : "Failed to release task");
  // True only with an outcome in hand, so a store error, a denied claim and a release by an agent
  // without the claim all skip both announcements.
  if (done) {
    emit_vault_data_changed(state, {"tasks"}, tool,
                            fmt::format("'{}' {} a task", agent, claim ? "claimed" : "released"));
    // The first call tells of changed vault data; this message goes to the sessions and names the
    // task and the agent, so others can see who holds or gave up the claim.
    Json params = Json::object();
    params["task_id"] = task_id;
    params["agent_id"] = agent;
    broadcast_notification(claim ? "notifications/task_claimed" : "notifications/task_released", params);
  }
  return reply;
}

}  // namespace

// The claim is made in the name of the calling agent, not one given in the arguments. An
// expected_version, if usable, goes to the store with it.
ToolReply handle_claim_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                            Json arguments) {
  const auto task_id = required_arg(arguments, "task_id");
  if (!task_id) return missing("Missing 'task_id' parameter");
  auto outcome = tasks::claim_task(state.active_db_path(), *task_id, agent, version_arg(arguments));
  return claim_or_release(state, agent, client_ip, *task_id, true, outcome);
}

// The agent's name goes to the store, so the release concerns that agent's own claim. Unlike a
// claim it takes no expected version.
ToolReply handle_release_task(McpServerState& state, const std::string& agent, const std::string& client_ip,
                              Json arguments) {
  const auto task_id = required_arg(arguments, "task_id");
  if (!task_id) return missing("Missing 'task_id' parameter");
  auto outcome = tasks::release_task(state.active_db_path(), *task_id, agent);
  return claim_or_release(state, agent, client_ip, *task_id, false, outcome);
}

}  // namespace mcp_server
