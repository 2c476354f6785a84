// The Tasks page: the user's task list, its detail, edits and status changes,
// and the recurring-task maintenance the UI starts at boot.
#include <fmt/format.h>

#include "db/core/error.hpp"
#include "db/tasks/recurrence.hpp"
#include "db/tasks/tasks.hpp"
#include "main/command_support.hpp"
#include "main/desktop_commands.hpp"
#include "mirrors/tasks.hpp"
#include "util/console.hpp"

namespace app {

using util::Json;
namespace tasks = db::tasks;

namespace {

// Hands on the stored JSON or the redacted error text; the result is moved from, so callers finish
// using the task before they pass it here.
CommandResult answer(db::DbResult<Json> r) {
  if (!r) return std::unexpected(db::fmt_db_error_redacted(r.error()));
  return std::move(*r);
}

// Gives every refusal of the `input` argument the same beginning, so the UI sees the command's
// name and then the detail.
std::string input_error(std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `input` for command `{}`: {}", command, detail);
}

// One field of the record: a text (null or absent is none) or, for allDay, a
// boolean (absent is false, null refused).
struct FieldReader {
  std::string_view command;
  std::optional<std::string> error;

  // A value of the wrong type gives the same empty result as an absent one, so `error` must be
  // checked before the fields are used. Null passes for an optional field and is refused for a
  // required one.
  std::optional<std::string> text(const Json& v, bool required) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null() && !required) return std::nullopt;
    fail(fmt::format("invalid type: {}, expected a string", args::describe_value(v)));
    return std::nullopt;
  }
  bool flag(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    fail(fmt::format("invalid type: {}, expected a boolean", args::describe_value(v)));
    return false;
  }
  // The first failure is kept and later ones are dropped, so reading can go on through the
  // remaining fields and still report one clear cause.
  void fail(std::string detail) {
    if (!error) error = input_error(command, detail);
  }
};

// The order is part of the contract: it is the order of the array form, and a name's position is
// the index that read_field switches on. Moving or adding a name means changing the cases there
// too.
constexpr std::string_view kFieldNames[] = {"title",  "description", "dueDate", "priority", "category",
                                            "startAt", "endAt",      "allDay",  "location", "recurrenceRule"};

// Stores one value in the field that belongs to its position in kFieldNames. For example,
// "dueDate" is at index 2 and ends up in due_date. A refused title becomes "", which goes no
// further because the reader has then recorded an error.
void read_field(FieldReader& reader, tasks::TaskFields& out, std::size_t index, const Json& v) {
  switch (index) {
    case 0: out.title = reader.text(v, true).value_or(""); break;
    case 1: out.description = reader.text(v, false); break;
    case 2: out.due_date = reader.text(v, false); break;
    case 3: out.priority = reader.text(v, false); break;
    case 4: out.category = reader.text(v, false); break;
    case 5: out.start_at = reader.text(v, false); break;
    case 6: out.end_at = reader.text(v, false); break;
    case 7: out.all_day = reader.flag(v); break;
    case 8: out.location = reader.text(v, false); break;
    case 9: out.recurrence_rule = reader.text(v, false); break;
  }
}

// TaskFieldsInput: an object of the ten camelCase keys, or an array of the
// ten values in their declared order.
args::Arg<tasks::TaskFields> read_task_fields_input(const Json& a, std::string_view command) {
  VELMORANT_ARG(input, args::json_value(a, command, "input"));
  FieldReader reader{command, std::nullopt};
  tasks::TaskFields fields;
  if (input.is_array()) {
    // The array form has no names to tell what is missing, so it must have exactly ten elements:
    // nine and eleven are both refused, each with its own message. Optional values are sent as
    // null.
    if (input.size() < std::size(kFieldNames)) {
      return std::unexpected(input_error(
          command, fmt::format("invalid length {}, expected struct TaskFieldsInput with 10 elements", input.size())));
    }
    if (input.size() > std::size(kFieldNames)) {
      return std::unexpected(
          input_error(command, fmt::format("invalid length {}, expected fewer elements in array", input.size())));
    }
    for (std::size_t i = 0; i < input.size(); ++i) read_field(reader, fields, i, input[i]);
  } else if (input.is_object()) {
    bool has_title = false;
    for (const auto& [key, value] : input.items()) {
      // The position found here serves as the index for read_field, so the object and array forms
      // share one set of type rules.
      const auto* name = std::ranges::find(kFieldNames, key);
      if (name == std::end(kFieldNames)) continue;  // other keys are ignored
      // Set even when the title has the wrong type, so that the user hears about the type and not
      // about a missing field.
      has_title = has_title || *name == "title";
      read_field(reader, fields, static_cast<std::size_t>(name - std::begin(kFieldNames)), value);
    }
    // Checked after the loop, so a type error found in another field is the one reported. An
    // absent optional key keeps the default that TaskFields gives it.
    if (!has_title) reader.fail("missing field `title`");
  } else {
    return std::unexpected(input_error(
        command, fmt::format("invalid type: {}, expected struct TaskFieldsInput", args::describe_value(input))));
  }
  if (reader.error) return std::unexpected(*reader.error);
  return fields;
}

// The task is already stored when this runs, so a note that cannot be written gives a warning on
// the console and the command still succeeds.
void write_mirror(const std::string& watch_path, const Json& task, std::string_view warning) {
  if (auto written = mirrors::write_task_file(watch_path, task); !written) {
    util::console::err(fmt::format("Warning: {}: {}", warning, written.error()));
  }
}

}  // namespace

CommandResult cmd_get_tasks(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(status, args::optional_text(a, "get_tasks", "status"));
  VELMORANT_ARG(offset, args::optional_count(a, "get_tasks", "offset"));
  VELMORANT_ARG(limit, args::optional_count(a, "get_tasks", "limit"));
  const auto paths = copy_paths(ctx);
  // The page size is held between 1 and 100: a limit of 0 becomes 1, 500 becomes 100, and no limit
  // means 100. The offset is passed on unchecked and starts at 0 when not sent.
  return answer(tasks::get_tasks(paths.db_path, status, std::clamp<std::uint64_t>(limit.value_or(100), 1, 100),
                                 offset.value_or(0)));
}

CommandResult cmd_get_task_context(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(task_id, args::text(a, "get_task_context", "taskId"));
  return answer(tasks::get_task_context(copy_paths(ctx).db_path, task_id));
}

CommandResult cmd_create_task(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(fields, read_task_fields_input(a, "create_task"));
  const auto paths = copy_paths(ctx);
  auto task = tasks::create_task(paths.db_path, fields, std::nullopt, std::nullopt);
  // Has to come before the answer, which moves the task out. A failed creation writes no note.
  if (task) write_mirror(paths.watch_path, *task, "failed to write task vault file");
  return answer(std::move(task));
}

CommandResult cmd_update_task(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(task_id, args::text(a, "update_task", "taskId"));
  VELMORANT_ARG(fields, read_task_fields_input(a, "update_task"));
  const auto paths = copy_paths(ctx);
  auto task = tasks::update_task(paths.db_path, task_id, fields);
  // The note is written from the record the store returned, not from the fields the UI sent.
  if (task) write_mirror(paths.watch_path, *task, "failed to refresh task vault file");
  return answer(std::move(task));
}

CommandResult cmd_update_task_status(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(task_id, args::text(a, "update_task_status", "taskId"));
  VELMORANT_ARG(status, args::text(a, "update_task_status", "status"));
  const auto paths = copy_paths(ctx);
  // A change made here is recorded as the human's own, through kHumanActor.
  auto task = tasks::update_task_status(paths.db_path, task_id, status, tasks::kHumanActor, std::nullopt);
  if (task) write_mirror(paths.watch_path, *task, "failed to refresh task vault file");
  return answer(std::move(task));
}

CommandResult cmd_delete_task(const Json& a, const CommandContext& ctx) {
  VELMORANT_ARG(task_id, args::text(a, "delete_task", "taskId"));
  const auto paths = copy_paths(ctx);
  // The store goes first, so a failed deletion leaves the notes in place. Its answer is then
  // handed to remove_task_files, whose own result is dropped: a note left behind does not turn the
  // deletion into an error.
  auto deleted = tasks::delete_task(paths.db_path, task_id, false);
  if (!deleted) return std::unexpected(db::fmt_db_error_redacted(deleted.error()));
  (void)mirrors::remove_task_files(paths.db_path, paths.watch_path, task_id, *deleted);
  return Json(nullptr);
}

CommandResult cmd_start_recurrence_maintenance(const Json&, const CommandContext& ctx) {
  const std::string db_path = copy_paths(ctx).db_path;
  // Both answers are successes, so the UI may call this again without handling an error.
  if (!tasks::start_recurrence_maintenance(db_path)) return Json("Recurrence maintenance already running");
  return Json("Recurrence maintenance started");
}

}  // namespace app
