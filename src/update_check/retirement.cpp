/*
 * Decides whether the running version is retired and shares the answer with the process. One
 * evaluation loads the saved state, merges a notice if there is one, adds expiry by the clock, and
 * saves the state when it differs. Publishing then puts the decision in a slot guarded by its own
 * mutex. Blocks and expiries are stored with the version they apply to, so a different version is
 * not retired by them.
 */
#include "update_check/retirement.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/known_folders.hpp"
#include "platform/last_config.hpp"
#include "platform/secure_file.hpp"
#include "util/mutex.hpp"
#include "util/text.hpp"

namespace update_check {

namespace {

// 365 days of 86,400 seconds.
constexpr std::int64_t kSupportPeriodSeconds = 31'536'000;
// 270 days of 86,400 seconds, so the warning covers the last 95 days of support.
constexpr std::int64_t kExpiryWarningSeconds = 23'328'000;

// Held across the whole read, decide and write of the state file, so two evaluations cannot
// overwrite each other's changes. The slot has a separate mutex, so its readers do not wait for
// disk work.
util::Mutex g_update_state_lock;
util::Mutex g_retirement_mutex;
std::optional<RetiredInfo> g_current_retirement GUARDED_BY(g_retirement_mutex);

std::string utc_date(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::int64_t now_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

void to_json(util::Json& out, const RetiredInfo& info) {
  util::Json j = util::Json::object();
  j["reason"] = info.reason;
  j["message"] = info.message;
  out = std::move(j);
}

void to_json(util::Json& out, const Status& status) {
  util::Json j = util::Json::object();
  j["retired"] = status.retired ? util::Json(*status.retired) : util::Json(nullptr);
  j["expires_on"] = status.expires_on;
  j["days_left"] = status.days_left;
  j["expiry_warning"] = status.expiry_warning;
  out = std::move(j);
}

// All or nothing: one member of the wrong type discards the whole state, even members already
// read. A missing member keeps its default, and null is accepted for blocked and expired_version
// but not for last_seq.
State parse_state(std::string_view text) {
  if (!util::is_valid_utf8(text)) return {};
  auto parsed = util::parse_json_unique_keys(text);
  if (!parsed || !parsed->is_object()) return {};
  const auto& obj = *parsed;
  State s;
  if (obj.contains("last_seq")) {
    // Negative and fractional numbers fail this test, so the conversion below cannot wrap or
    // truncate.
    if (!obj["last_seq"].is_number_unsigned()) return {};
    s.last_seq = obj["last_seq"].get<std::uint64_t>();
  }
  if (obj.contains("blocked") && !obj["blocked"].is_null()) {
    const auto& b = obj["blocked"];
    if (!b.is_object() || !b.contains("version") || !b["version"].is_string() || !b.contains("message") ||
        !b["message"].is_string() || !b.contains("seq") || !b["seq"].is_number_unsigned()) {
      return {};
    }
    s.blocked =
        Blocked{b["version"].get<std::string>(), b["message"].get<std::string>(), b["seq"].get<std::uint64_t>()};
  }
  if (obj.contains("expired_version") && !obj["expired_version"].is_null()) {
    if (!obj["expired_version"].is_string()) return {};
    s.expired_version = obj["expired_version"].get<std::string>();
  }
  return s;
}

namespace {

// The file form: two-space indented members, no final newline.
std::string serialize_state(const State& state) {
  util::Json j = util::Json::object();
  j["last_seq"] = state.last_seq;
  if (state.blocked) {
    util::Json b = util::Json::object();
    b["version"] = state.blocked->version;
    b["message"] = state.blocked->message;
    b["seq"] = state.blocked->seq;
    j["blocked"] = std::move(b);
  } else {
    j["blocked"] = nullptr;
  }
  j["expired_version"] = state.expired_version ? util::Json(*state.expired_version) : util::Json(nullptr);
  return util::dump_json(j, 2);
}

// <config_base_dir>/VelmorantVault/update_state.json
std::filesystem::path update_state_path() {
  return platform::config_base_dir() / std::string(platform::kSettingsFolderName) / "update_state.json";
}

}  // namespace

std::optional<std::string> retirement_reason(const Version& current, const Version& notice_version,
                                             const std::optional<std::string>& minimum,
                                             const std::vector<std::string>& blocked) {
  // A notice can retire only versions older than the one it announces, so there is a newer version
  // to move to.
  if (compare_versions(current, notice_version) >= 0) return std::nullopt;
  if (minimum) {
    // A minimum above the announced version is ignored, as is one that cannot be parsed. With
    // 1.8.1 running and 1.9.0 announced, a minimum of 1.8.2 retires it, while 1.9.1 does not.
    if (auto min = parse_version(strip_v_prefix(*minimum));
        min && compare_versions(*min, notice_version) <= 0 && compare_versions(current, *min) < 0) {
      return fmt::format("version {} is older than the minimum supported version {}", to_string(current),
                         to_string(*min));
    }
  }
  for (const auto& entry : blocked) {
    // An entry that cannot be parsed is skipped, and the rest of the list still counts.
    if (auto req = parse_requirement(entry); req && req->matches(current))
      return fmt::format("version {} is on the list of blocked versions", to_string(current));
  }
  return std::nullopt;
}

Status compute_retirement_status(const std::filesystem::path& state_path, std::int64_t release_time, std::int64_t now,
                                 const std::optional<RetirementNotice>& notice) {
  util::MutexLock lock(g_update_state_lock);
  const auto text = platform::read_file(state_path);
  // A missing or unreadable file counts as the default state. This copy stays untouched for the
  // comparison that decides whether to write.
  const State read = text ? parse_state(*text) : State{};
  State state = read;
  const std::string running(APP_VERSION);

  // A lower sequence number is an older notice and is ignored, so replaying it cannot lift a newer
  // block. An equal number is accepted, so the same notice can be evaluated again.
  if (notice && notice->seq >= state.last_seq) {
    state.last_seq = notice->seq;
    if (notice->reason) {
      std::string message;
      if (notice->message) message = std::string(util::trim(*notice->message));
      if (message.empty()) {
        message =
            fmt::format("This version is no longer supported ({}). Update to keep using the connector and device sync.",
                        *notice->reason);
      }
      state.blocked = Blocked{running, std::move(message), notice->seq};
    } else {
      // An accepted notice without a reason lifts the saved block, which is how a block is
      // withdrawn.
      state.blocked.reset();
    }
  }

  const std::int64_t elapsed = now - release_time;
  Status status;
  status.expires_on = utc_date(release_time + kSupportPeriodSeconds);
  // A clock set before the release counts as day 0. After 100 days and 5 hours, whole_days is 100
  // and days_left is 265.
  const std::int64_t whole_days = (elapsed < 0 ? 0 : elapsed) / 86'400;
  status.days_left = whole_days >= 365 ? 0 : static_cast<std::uint64_t>(365 - whole_days);
  status.expiry_warning = elapsed >= kExpiryWarningSeconds && elapsed < kSupportPeriodSeconds;
  // Recording the version makes expiry stick: if the clock is later set back, the test below still
  // finds it, whatever elapsed says.
  if (elapsed >= kSupportPeriodSeconds) state.expired_version = running;

  // Expiry is tested first, so a version that is both expired and blocked is reported as expired.
  if (state.expired_version == running) {
    status.retired = RetiredInfo{
        "expired", fmt::format("This version expired on {}. Update to keep using the connector and device sync.",
                               status.expires_on)};
  } else if (state.blocked && state.blocked->version == running) {
    status.retired = RetiredInfo{"blocked", state.blocked->message};
  }

  if (state != read) {
    // A crash mid-write must never lose a recorded block or expiry.
    std::error_code ec;
    // The error code is not looked at: if the folder cannot be made, the write fails too, and the
    // status is returned either way.
    std::filesystem::create_directories(state_path.parent_path(), ec);
    (void)platform::write_file_synced(state_path, serialize_state(state), platform::FileMode::Private);
  }
  return status;
}

Evaluation publish_retirement(const Status& status) {
  // The old value must be read before the slot is overwritten, or changed would come out false.
  const auto old = current_retirement();
  set_current_retirement(status.retired);
  return {status, old != status.retired};
}

Evaluation evaluate_retirement() {
  // With no notice, only the clock and the saved state decide, so an earlier block stays in force.
  return publish_retirement(compute_retirement_status(update_state_path(), RELEASE_TIME, now_seconds(), std::nullopt));
}

Evaluation evaluate_retirement_with_notice(const RetirementNotice& notice) {
  return publish_retirement(compute_retirement_status(update_state_path(), RELEASE_TIME, now_seconds(), notice));
}

// Returns a copy made under the lock, so the caller can keep it while another thread replaces the
// slot.
std::optional<RetiredInfo> current_retirement() {
  util::MutexLock lock(g_retirement_mutex);
  return g_current_retirement;
}

void set_current_retirement(std::optional<RetiredInfo> value) {
  util::MutexLock lock(g_retirement_mutex);
  g_current_retirement = std::move(value);
}

}  // namespace update_check
