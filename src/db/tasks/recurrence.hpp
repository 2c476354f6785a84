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

inline constexpr std::string_view RECURRENCE_INSTANCE_NAMESPACE = "5f0c7a12-9b3e-4d51-a8c2-6e1b4d7f3a90";
inline constexpr std::chrono::seconds kRecurrenceWindow{90LL * 24 * 3600};
inline constexpr std::size_t kMaxOccurrencesPerExpansion = 500;
// Rules come from agents: iteration stops here whatever the rule asks for.
inline constexpr std::size_t kMaxRecurrenceIterations = 100'000;
inline constexpr std::chrono::seconds kMaintenanceInterval{300};

// "task-" + the v5 UUID of "<template id>|<YYYY-MM-DD>".
std::string recurrence_instance_id(std::string_view template_id, std::string_view occurrence_date);

DbError invalid_recurrence_rule_error(std::string_view template_id, std::string_view reader_error);

// Inserts the missing instances of one template for the window starting at
// `now` (the current time when absent); answers [{id, occurrence_date}] of
// the rows it inserted.
DbResult<std::vector<util::Json>> extend_recurrence_template(
    const std::string& db_path, std::string_view template_id,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

DbResult<std::vector<std::string>> list_recurrence_templates(const std::string& db_path);

// One pass over every template with the window starting at `now` (the current
// time when absent); failures are printed and the pass goes on.
void run_recurrence_pass(const std::string& db_path,
                         std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// True when the path was new (it is now registered).
bool mark_recurrence_maintained(const std::string& db_path);
// Registers the path and starts its maintenance thread (a pass at once, then
// one every 300 s); false when the path already has one.
bool start_recurrence_maintenance(const std::string& db_path);
// Stops and joins every maintenance thread (at exit).
void stop_recurrence_maintenance();

}  // namespace db::tasks
