// Reading tasks: pages of list rows, search, and the context of one task.
#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "db/core/store_support.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/tasks.hpp"
#include "util/text.hpp"

namespace db::tasks {

using util::Json;

namespace {

// Values past the signed range are bound as its largest value.
std::int64_t bounded(std::uint64_t value) {
  // A plain cast would turn the largest unsigned value into -1, and SQLite reads a negative LIMIT
  // as no limit at all.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

// Both statements take the same filter values in `params`; page_sql must have two more
// placeholders after them, for the limit and then the offset.
template <typename... Params>
DbResult<Json> page(Connection& conn, const std::string& count_sql, const std::string& page_sql, std::uint64_t limit,
                    std::uint64_t offset, const Params&... params) {
  std::int64_t total = 0;
  {
    auto stmt = VTRY(conn.prepare(count_sql));
    VTRY_VOID(stmt.bind_all(params...));
    if (VTRY(stmt.step())) total = stmt.column_int(0);
  }
  Json rows = Json::array();
  auto stmt = VTRY(conn.prepare(page_sql));
  VTRY_VOID(stmt.bind_all(params..., bounded(limit), bounded(offset)));
  while (VTRY(stmt.step())) rows.push_back(VTRY(task_list_row_to_json(stmt)));
  Json out = Json::object();
  out["tasks"] = std::move(rows);
  // The clamp keeps a negative number from becoming a huge unsigned one.
  out["total"] = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  // The caller's own figures are echoed, not the bounded ones that were bound.
  out["limit"] = limit;
  out["offset"] = offset;
  return out;
}

}  // namespace

// An absent status lists all tasks, whereas an empty one is still a filter and matches only rows
// whose status is empty.
DbResult<Json> get_tasks(const std::string& db_path, const std::optional<std::string>& status, std::uint64_t limit,
                         std::uint64_t offset) {
  auto conn = VTRY(open_store(db_path));
  const std::string filter = status ? "WHERE status = ? " : "";
  // The id settles ties in due date and creation time, so rows keep one fixed order and do not
  // move between pages. Tasks without a due date come first, since SQLite sorts NULL lowest.
  const std::string page_sql = fmt::format(
      "SELECT {} FROM tasks {}ORDER BY due_date ASC, created_at DESC, id ASC LIMIT ? OFFSET ?", TASK_LIST_COLUMNS,
      filter);
  if (status) return page(conn, "SELECT COUNT(*) FROM tasks WHERE status = ?", page_sql, limit, offset, *status);
  return page(conn, "SELECT COUNT(*) FROM tasks", page_sql, limit, offset);
}

DbResult<Json> search_tasks(const std::string& db_path, std::string_view query, std::uint64_t limit,
                            std::uint64_t offset) {
  auto conn = VTRY(open_store(db_path));
  // An empty query becomes "%%", which matches each task whose title or description is not NULL.
  const std::string pattern = "%" + util::to_lower(query) + "%";
  constexpr std::string_view kCondition = "WHERE LOWER(title) LIKE ? OR LOWER(description) LIKE ?";
  // The text test reads every row: one pass counts the matches and orders
  // them (the count rides on each row of the page), instead of one pass for
  // each. A page past the last match has no row to carry it: counted apart.
  auto stmt = VTRY(conn.prepare(fmt::format(
      "SELECT {}, COUNT(*) OVER () FROM tasks {} ORDER BY created_at DESC, id ASC LIMIT ? OFFSET ?",
      TASK_LIST_COLUMNS, kCondition)));
  VTRY_VOID(stmt.bind_all(pattern, pattern, bounded(limit), bounded(offset)));
  Json rows = Json::array();
  // Stays empty until a row arrives, which tells "no row on this page" apart from a count of 0.
  std::optional<std::int64_t> total;
  while (VTRY(stmt.step())) {
    // The count is the column after TASK_LIST_COLUMNS, so taking the last index stays right when
    // that list changes. With 45 matches, limit 20 and offset 40, five rows come back and each
    // carries 45.
    if (!total) total = stmt.column_int(stmt.column_count() - 1);
    rows.push_back(VTRY(task_list_row_to_json(stmt)));
  }
  // Reached at offset 60 in such a search, and also with a limit of 0.
  if (!total) {
    auto count = VTRY(conn.prepare(fmt::format("SELECT COUNT(*) FROM tasks {}", kCondition)));
    VTRY_VOID(count.bind_all(pattern, pattern));
    total = VTRY(count.step()) ? count.column_int(0) : 0;
  }
  Json out = Json::object();
  out["tasks"] = std::move(rows);
  out["total"] = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
  out["limit"] = limit;
  out["offset"] = offset;
  return out;
}

DbResult<Json> get_task_context(const std::string& db_path, std::string_view task_id) {
  auto conn = VTRY(open_store(db_path));
  Json task = VTRY(get_task(db_path, task_id));
  // The column order must be the one outcome_row reads without a task_id.
  auto stmt = VTRY(conn.prepare(
      "SELECT id, outcome_type, title, description, date, evidence, related_entities, created_at FROM outcomes "
      "WHERE task_id = ? ORDER BY date ASC"));
  VTRY_VOID(stmt.bind(1, task_id));
  Json outcomes = Json::array();
  while (true) {
    auto more = stmt.step();
    if (!more || !*more) break;  // a failing step ends the list with what was read
    // An outcome with an unreadable required column is left out, and so does not count towards
    // progress either.
    if (auto outcome = outcome_row(stmt, false)) outcomes.push_back(std::move(*outcome));
  }
  const auto n = outcomes.size();
  std::size_t expected = 0;
  // Only text items count as expected outcomes; a value that is not an array leaves the number at
  // 0.
  if (task["expected_outcomes"].is_array()) {
    for (const auto& item : task["expected_outcomes"]) expected += item.is_string() ? 1 : 0;
  }
  std::int64_t progress = 0;
  // Guards the division. One outcome of three expected gives 33.3, cut to 33; five of three would
  // give 166 and is capped at 100.
  if (expected > 0) {
    progress = static_cast<std::int64_t>(std::min(100.0, static_cast<double>(n) / static_cast<double>(expected) * 100.0));
  }
  Json timeline = Json::array();
  for (const auto& outcome : outcomes) {
    Json entry = Json::object();
    entry["type"] = "outcome";
    entry["date"] = outcome["date"];
    entry["title"] = outcome["title"];
    entry["description"] = outcome["description"];
    timeline.push_back(std::move(entry));
  }
  auto date_of = [](const Json& entry) { return entry["date"].is_string() ? entry["date"].get<std::string>() : ""; };
  // Dates compare as text, and the stable sort keeps the query's order among equal ones.
  std::stable_sort(timeline.begin(), timeline.end(),
                   [&](const Json& a, const Json& b) { return date_of(a) < date_of(b); });
  Json out = Json::object();
  out["task"] = std::move(task);
  // Moved only now, because the count and the timeline above are both taken from this array.
  out["outcomes"] = std::move(outcomes);
  out["progress_percentage"] = progress;
  out["next_actions"] = Json::array({n > 0 ? "Continue progress on task" : "Begin working on task"});
  out["timeline"] = std::move(timeline);
  return out;
}

}  // namespace db::tasks
