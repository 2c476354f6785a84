#include "db/tasks/recurrence.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/core/datetime.hpp"
#include "db/core/store_support.hpp"
#include "db/tasks/task_rows.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"
#include "util/uuid.hpp"

namespace db::tasks {

namespace {
constexpr std::string_view RECURRENCE_INSTANCE_NAMESPACE = "5f0c7a12-9b3e-4d51-a8c2-6e1b4d7f3a90";
constexpr std::chrono::seconds kRecurrenceWindow{90LL * 24 * 3600};
constexpr std::size_t kMaxOccurrencesPerExpansion = 500;
// Rules come from agents: iteration stops here whatever the rule asks for.
constexpr std::size_t kMaxRecurrenceIterations = 100'000;
constexpr std::chrono::seconds kMaintenanceInterval{300};
}  // namespace

using util::Json;
using Clock = std::chrono::system_clock;

std::string recurrence_instance_id(std::string_view template_id, std::string_view occurrence_date) {
  const std::string name = fmt::format("{}|{}", template_id, occurrence_date);
  return "task-" + util::uuid_v5(RECURRENCE_INSTANCE_NAMESPACE, name).value_or("");
}

namespace {

DbError invalid_recurrence_rule_error(std::string_view template_id, std::string_view reader_error) {
  return DbError::query(fmt::format("invalid recurrence_rule for task {}: {}", template_id, reader_error));
}

std::string format_utc(Clock::time_point tp, const char* pattern) {
  const std::time_t t = Clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

bool has(const short* by);
std::optional<std::string> too_costly(const icalrecurrencetype& r);

// The occurrences of `rule` from `anchor` that fall inside [from, to], at most
// `max_in_window`, or the reader's refusal. Iteration is fast-forwarded to the
// window where the rule allows it and never runs past kMaxRecurrenceIterations.
std::expected<std::vector<std::int64_t>, std::string> occurrences(std::string_view rule, std::int64_t anchor,
                                                                  std::int64_t from, std::int64_t to) {
  // The rule is one property value: a line break would smuggle in further properties.
  if (rule.find_first_of("\r\n") != std::string_view::npos) return std::unexpected("the rule holds a line break");
  static std::once_flag quiet;
  std::call_once(quiet, [] { icalerror_set_errors_are_fatal(0); });
  icalerror_clear_errno();
  const std::string text(rule);
  icalrecurrencetype recur = icalrecurrencetype_from_string(text.c_str());
  if (recur.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR) {
    icalerror_clear_errno();
    return std::unexpected(fmt::format("could not read the rule '{}' (RFC 5545 RRULE with FREQ expected)", rule));
  }
  if (auto why = too_costly(recur)) return std::unexpected(*why);
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  const icaltimetype start = icaltime_from_timet_with_zone(static_cast<time_t>(anchor), 0, utc);
  icalrecur_iterator* it = icalrecur_iterator_new(recur, start);
  if (!it) {
    icalerror_clear_errno();
    return std::unexpected(fmt::format("could not expand the rule '{}'", rule));
  }
  std::vector<std::int64_t> out;
  bool exhausted = false;
  if (recur.count == 0 && from > anchor) {
    // Without COUNT the iterator can start at the window, so a rule anchored
    // long ago (FREQ=SECONDLY from 1970) costs nothing to reach it.
    if (!icalrecur_iterator_set_start(it, icaltime_from_timet_with_zone(static_cast<time_t>(from), 0, utc))) {
      exhausted = true;  // the window lies after UNTIL
    }
  }
  for (std::size_t i = 0; !exhausted && i < kMaxRecurrenceIterations; ++i) {
    const icaltimetype next = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(next)) break;
    const std::int64_t t = icaltime_as_timet_with_zone(next, utc);
    if (t > to) break;
    if (t < from) continue;
    out.push_back(t);
    if (out.size() >= kMaxOccurrencesPerExpansion) break;
  }
  icalrecur_iterator_free(it);
  icalerror_clear_errno();
  return out;
}

bool has(const short* by) { return by[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// libical finds the next occurrence of a sub-daily rule one second, minute or
// hour at a time, so a date filter on such a rule (FREQ=SECONDLY;BYMONTH=2
// seen from March) runs for minutes or for ever. Those rules are refused;
// tasks recur by the day or more.
std::optional<std::string> too_costly(const icalrecurrencetype& r) {
  const bool date_filter = has(r.by_month) || has(r.by_month_day) || has(r.by_year_day) || has(r.by_week_no) ||
                           has(r.by_set_pos);
  if ((r.freq == ICAL_SECONDLY_RECURRENCE || r.freq == ICAL_MINUTELY_RECURRENCE) &&
      (date_filter || has(r.by_day) || has(r.by_hour) || has(r.by_minute) || has(r.by_second))) {
    return "a rule that repeats every second or minute takes no BY parts";
  }
  if (r.freq == ICAL_HOURLY_RECURRENCE && date_filter) {
    return "an hourly rule takes no BYMONTH, BYMONTHDAY, BYYEARDAY, BYWEEKNO or BYSETPOS";
  }
  return std::nullopt;
}

struct Template {
  std::string title;
  std::optional<std::string> description, priority, category, due_date, start_at, end_at;
  std::int64_t all_day = 0;
  std::optional<std::string> location, rule, parent;
};

std::optional<std::string> opt(const Statement& s, int col) { return s.column_optional_text(col); }

// One instance a template's rule asks for in the window.
struct Planned {
  std::string date;  // YYYY-MM-DD of the occurrence
  std::optional<std::string> start, end, due;
};

// The statements that extending uses, prepared once per connection so a pass
// over many templates parses each only once.
struct Expander {
  Statement read_template, existing_dates, insert;

  static DbResult<Expander> prepare(Connection& conn) {
    auto read_template = VTRY(conn.prepare(
        "SELECT title, description, priority, category, due_date, start_at, end_at, COALESCE(all_day, 0), location, "
        "recurrence_rule, recurrence_parent_id FROM tasks WHERE id = ?"));
    // Occurrence dates that already have an instance: one read per template
    // instead of one per occurrence.
    auto existing_dates =
        VTRY(conn.prepare("SELECT date(COALESCE(start_at, due_date)) FROM tasks WHERE recurrence_parent_id = ?"));
    auto insert =
        VTRY(conn.prepare("INSERT OR IGNORE INTO tasks (id, title, description, status, due_date, priority, category, "
                          "linked_outcome_ids, start_at, end_at, all_day, location, recurrence_parent_id, origin) "
                          "VALUES (?, ?, ?, 'Active', ?, ?, ?, '[]', ?, ?, ?, ?, ?, 'local')"));
    return Expander{std::move(read_template), std::move(existing_dates), std::move(insert)};
  }
};

// Resets a reused statement when its use ends, so no read stays open on the
// connection between templates.
struct ResetOnExit {
  Statement& stmt;
  ~ResetOnExit() { (void)stmt.reset(); }
};

DbResult<Template> load_template(Statement& stmt, std::string_view template_id) {
  auto fail = [&](const std::string& why, DbError::Kind kind = DbError::Kind::Query) {
    return DbError(kind, fmt::format("template task {} not found: {}", template_id, why));
  };
  const ResetOnExit done{stmt};
  if (auto r = stmt.reset(); !r) return std::unexpected(fail(r.error().message));
  if (auto b = stmt.bind(1, template_id); !b) return std::unexpected(fail(b.error().message));
  auto row = stmt.step();
  if (!row) return std::unexpected(fail(row.error().message));
  if (!*row) return std::unexpected(fail(DbError::no_rows().detail, DbError::Kind::NotFound));
  auto title = required_text(stmt, 0);
  if (!title) return std::unexpected(fail(title.error().message));
  Template t;
  t.title = *title;
  t.description = opt(stmt, 1);
  t.priority = opt(stmt, 2);
  t.category = opt(stmt, 3);
  t.due_date = opt(stmt, 4);
  t.start_at = opt(stmt, 5);
  t.end_at = opt(stmt, 6);
  t.all_day = stmt.column_int(7);
  t.location = opt(stmt, 8);
  t.rule = opt(stmt, 9);
  t.parent = opt(stmt, 10);
  return t;
}

// The instances the template's rule asks for in the window from `now_at`, in
// occurrence order, one per date (the first occurrence of a date wins); none
// for a task that is not a template. Reads nothing from the database.
DbResult<std::vector<Planned>> plan_instances(const Template& t, std::string_view template_id,
                                              std::optional<Clock::time_point> now_at) {
  if (!t.rule || t.parent) return std::vector<Planned>{};
  const std::optional<std::string>& anchor_text = t.start_at ? t.start_at : t.due_date;
  if (!anchor_text) {
    return std::unexpected(
        DbError::query(fmt::format("recurrence template {} has no start_at or due_date to anchor on", template_id)));
  }
  const auto anchor = parse_flexible_datetime(*anchor_text);
  if (!anchor) {
    return std::unexpected(
        DbError::query(fmt::format("template {} has an unparseable anchor date: {}", template_id, *anchor_text)));
  }
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(now_at.value_or(Clock::now()));
  const std::int64_t from = now.time_since_epoch().count();
  const std::int64_t to = from + kRecurrenceWindow.count();
  const auto seconds_of = [](const NaiveDateTime& t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  };
  const std::int64_t anchor_t = seconds_of(*anchor);
  auto found = occurrences(*t.rule, anchor_t, from, to);
  if (!found) return std::unexpected(invalid_recurrence_rule_error(template_id, found.error()));

  std::optional<std::int64_t> duration;
  if (t.start_at && t.end_at) {
    if (auto end = parse_flexible_datetime(*t.end_at)) duration = seconds_of(*end) - anchor_t;
  }
  std::vector<Planned> planned;
  std::set<std::string> dates;
  for (const std::int64_t occurrence : *found) {
    if (occurrence == anchor_t) continue;  // the template itself stands for it
    const Clock::time_point at{std::chrono::seconds(occurrence)};
    Planned p{format_utc(at, "%Y-%m-%d"), std::nullopt, std::nullopt, std::nullopt};
    if (!dates.insert(p.date).second) continue;
    if (t.start_at) {
      p.start = format_utc(at, "%Y-%m-%d %H:%M:%S");
      if (duration) p.end = format_utc(at + std::chrono::seconds(*duration), "%Y-%m-%d %H:%M:%S");
    } else {
      p.due = p.date;
    }
    planned.push_back(std::move(p));
  }
  return planned;
}

DbResult<std::set<std::string>> existing_dates(Statement& stmt, std::string_view template_id) {
  const ResetOnExit done{stmt};
  VTRY_VOID(stmt.reset());
  VTRY_VOID(stmt.bind(1, template_id));
  std::set<std::string> dates;
  while (VTRY(stmt.step())) {
    if (!stmt.is_null(0)) dates.insert(stmt.column_text(0));
  }
  return dates;
}

bool all_exist(const std::vector<Planned>& planned, const std::set<std::string>& dates) {
  return std::ranges::all_of(planned, [&](const Planned& p) { return dates.contains(p.date); });
}

// Inserts the planned instances whose date has none yet; answers
// [{id, occurrence_date}] of the rows inserted. Runs inside the caller's write
// transaction, so no other writer adds an instance between check and insert.
// A failed insert ends the step; the rows inserted before it stay.
DbResult<std::vector<Json>> insert_missing(Connection& conn, Expander& x, std::string_view template_id,
                                           const Template& t, const std::vector<Planned>& planned) {
  const ResetOnExit done{x.insert};
  // Unknown existing dates count as none: INSERT OR IGNORE on the fixed
  // instance id still keeps a date from getting a second instance.
  const auto existing = existing_dates(x.existing_dates, template_id).value_or(std::set<std::string>{});
  std::vector<Json> created;
  for (const Planned& p : planned) {
    if (existing.contains(p.date)) continue;
    const std::string id = recurrence_instance_id(template_id, p.date);
    VTRY_VOID(x.insert.reset());
    VTRY_VOID(x.insert.bind_all(id, t.title, t.description, p.due, t.priority, t.category, p.start, p.end, t.all_day,
                                t.location, template_id));
    VTRY_VOID(x.insert.run());
    if (conn.changes() == 1) {
      Json record = Json::object();
      record["id"] = id;
      record["occurrence_date"] = p.date;
      created.push_back(std::move(record));
    }
  }
  return created;
}

DbResult<std::vector<std::string>> template_ids(Connection& conn) {
  auto stmt = VTRY(
      conn.prepare("SELECT id FROM tasks WHERE recurrence_rule IS NOT NULL AND recurrence_parent_id IS NULL"));
  std::vector<std::string> ids;
  while (VTRY(stmt.step())) {
    if (stmt.column_type(0) == kSqlText) ids.push_back(stmt.column_text(0));
  }
  return ids;
}

void report_failure(std::string_view template_id, const DbError& error) {
  util::console::err(
      fmt::format("Failed to extend recurrence template {}: {}", template_id, fmt_db_error_redacted(error)));
}

}  // namespace

DbResult<std::vector<Json>> extend_recurrence_template(const std::string& db_path, std::string_view template_id,
                                                       std::optional<Clock::time_point> now_at) {
  auto conn = VTRY(open_store(db_path));
  auto x = VTRY(Expander::prepare(conn));
  const Template t = VTRY(load_template(x.read_template, template_id));
  const auto planned = VTRY(plan_instances(t, template_id, now_at));
  if (planned.empty()) return std::vector<Json>{};
  // One transaction for the template's instances: a first expansion over a
  // year of occurrences would otherwise commit each row on its own.
  auto tx = VTRY(Transaction::begin(conn, Transaction::Kind::Immediate));
  auto created = insert_missing(conn, x, template_id, t, planned);
  VTRY_VOID(tx.commit());
  return created;
}

DbResult<std::vector<std::string>> list_recurrence_templates(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  return template_ids(conn);
}

namespace {

// A write transaction of the pass ends after this many new instances, so a
// first pass over many templates never keeps other writers waiting long.
constexpr std::size_t kInstancesPerCommit = 5'000;

// The pass's write transaction: opened only when a template lacks instances
// (a steady pass writes nothing), shared by the templates that follow, and
// committed in slices.
class PassWrites {
 public:
  explicit PassWrites(Connection& conn) : conn_(conn) {}

  bool open() const { return tx_.has_value(); }

  DbResult<void> begin() {
    tx_.emplace(VTRY(Transaction::begin(conn_, Transaction::Kind::Immediate)));
    return {};
  }

  // Counts a template's new rows; commits once the slice is full.
  void wrote(const std::string& template_id, std::size_t rows) {
    if (rows == 0) return;
    writers_.push_back(template_id);
    rows_ += rows;
    if (rows_ >= kInstancesPerCommit) commit();
  }

  // Ends the transaction, keeping what it holds. An engine failure may have
  // rolled it back already; a failed commit is reported for every template
  // whose rows it held.
  void commit() {
    if (!tx_) return;
    if (auto done = tx_->commit(); !done) {
      for (const auto& id : writers_) report_failure(id, DbError(done.error()));
    }
    tx_.reset();
    writers_.clear();
    rows_ = 0;
  }

 private:
  Connection& conn_;
  std::optional<Transaction> tx_;
  std::vector<std::string> writers_;
  std::size_t rows_ = 0;
};

// One template of a pass: read, planned, and its missing instances written.
DbResult<void> extend_in_pass(Connection& conn, Expander& x, PassWrites& writes, const std::string& id,
                              std::optional<Clock::time_point> now) {
  const Template t = VTRY(load_template(x.read_template, id));
  const auto planned = VTRY(plan_instances(t, id, now));
  if (planned.empty()) return {};
  if (!writes.open()) {
    if (auto have = existing_dates(x.existing_dates, id); have && all_exist(planned, *have)) return {};
    VTRY_VOID(writes.begin());
  }
  auto created = insert_missing(conn, x, id, t, planned);
  if (!created) {
    // Keep what came before the failure; the next template starts afresh.
    writes.commit();
    return std::unexpected(created.error());
  }
  writes.wrote(id, created->size());
  return {};
}

}  // namespace

void run_recurrence_pass(const std::string& db_path, std::optional<Clock::time_point> now) {
  // One connection and one set of statements serve every template.
  auto conn = open_store(db_path);
  auto templates = conn ? template_ids(*conn) : std::unexpected(conn.error());
  if (!templates) {
    util::console::err(
        fmt::format("Failed to list recurrence templates: {}", fmt_db_error_redacted(templates.error())));
    return;
  }
  auto x = Expander::prepare(*conn);
  if (!x) {
    for (const auto& id : *templates) report_failure(id, x.error());
    return;
  }
  PassWrites writes(*conn);
  for (const auto& id : *templates) {
    if (auto extended = extend_in_pass(*conn, *x, writes, id, now); !extended) report_failure(id, extended.error());
  }
  writes.commit();
}

namespace {

// The maintained paths and their threads. A path stays registered for the
// whole process; the threads stop together at exit.
struct Maintenance {
  util::Mutex mutex;
  std::set<std::string> paths GUARDED_BY(mutex);
  std::vector<std::jthread> threads GUARDED_BY(mutex);
  std::condition_variable_any wake;
};

Maintenance& maintenance() {
  static Maintenance* m = new Maintenance;  // outlives static destruction; threads are joined by stop
  return *m;
}

void maintenance_loop(std::stop_token stop, std::string db_path) {
  auto& m = maintenance();
  while (!stop.stop_requested()) {
    run_recurrence_pass(db_path);
    util::MutexLock lock(m.mutex);
    m.wake.wait_for(lock, stop, kMaintenanceInterval, [] { return false; });
  }
}

}  // namespace

bool mark_recurrence_maintained(const std::string& db_path) {
  auto& m = maintenance();
  util::MutexLock lock(m.mutex);
  return m.paths.insert(db_path).second;
}

bool start_recurrence_maintenance(const std::string& db_path) {
  auto& m = maintenance();
  util::MutexLock lock(m.mutex);
  if (!m.paths.insert(db_path).second) return false;
  try {
    m.threads.emplace_back(maintenance_loop, db_path);
  } catch (const std::system_error& e) {
    util::console::err(fmt::format("Failed to start recurrence maintenance: {}", e.what()));
  }
  return true;
}

void stop_recurrence_maintenance() {
  auto& m = maintenance();
  std::vector<std::jthread> threads;
  {
    util::MutexLock lock(m.mutex);
    threads.swap(m.threads);
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins
}

}  // namespace db::tasks
