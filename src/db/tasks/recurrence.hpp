#pragma once
// Recurring tasks: a template (a task with an RFC 5545 rule and no parent)
// gets one ordinary task per occurrence date in the coming 90 days, and a
// maintenance thread per database keeps the horizon moving.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/error.hpp"
#include "util/json.hpp"

namespace db::tasks {

// Inserts the missing instances of one template for the window starting at
// `now` (the current time when absent); answers [{id, occurrence_date}] of
// the rows it inserted.
DbResult<std::vector<util::Json>> extend_recurrence_template(
    const std::string& db_path, std::string_view template_id,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Registers the path and starts its maintenance thread (a pass at once, then
// one every 300 s); false when the path already has one.
bool start_recurrence_maintenance(const std::string& db_path);
// Stops and joins every maintenance thread (at exit).
void stop_recurrence_maintenance();

// For tests: not for other modules.
// "task-" + the v5 UUID of "<template id>|<YYYY-MM-DD>".
std::string recurrence_instance_id(std::string_view template_id, std::string_view occurrence_date);
DbResult<std::vector<std::string>> list_recurrence_templates(const std::string& db_path);
// One pass over every template with the window starting at `now` (the current
// time when absent); failures are printed and the pass goes on.
void run_recurrence_pass(const std::string& db_path,
                         std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
// True when the path was new (it is now registered).
bool mark_recurrence_maintained(const std::string& db_path);

}  // namespace db::tasks
