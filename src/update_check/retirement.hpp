#pragma once
// Whether this version is retired: a signed notice blocks it, or its 365-day
// support period has passed. The decision is kept in update_state.json (so it
// survives restarts and clock changes) and published in one process-wide slot
// that the connector, network access and device sync read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update_check/semver.hpp"
#include "util/build_info.hpp"
#include "util/json.hpp"

namespace update_check {

// The running version, from the project() line as every other place shows it.
inline constexpr std::string_view APP_VERSION = util::build_info::kVersion;

struct Blocked {
  std::string version;
  std::string message;
  std::uint64_t seq = 0;
  bool operator==(const Blocked&) const = default;
};

struct State {
  std::uint64_t last_seq = 0;
  std::optional<Blocked> blocked;
  std::optional<std::string> expired_version;
  bool operator==(const State&) const = default;
};

struct RetirementNotice {
  std::uint64_t seq = 0;
  std::optional<std::string> message;
  std::optional<std::string> reason;
};

struct RetiredInfo {
  std::string reason;  // "blocked" or "expired"
  std::string message;
  bool operator==(const RetiredInfo&) const = default;
};

struct Status {
  std::optional<RetiredInfo> retired;
  std::string expires_on;  // YYYY-MM-DD
  std::uint64_t days_left = 0;
  bool expiry_warning = false;
};

struct Evaluation {
  Status status;
  bool changed = false;
};

void to_json(util::Json& out, const RetiredInfo& info);
void to_json(util::Json& out, const Status& status);

// Why a notice retires `current`, or nothing.
std::optional<std::string> retirement_reason(const Version& current, const Version& notice_version,
                                             const std::optional<std::string>& minimum,
                                             const std::vector<std::string>& blocked);

// compute_retirement_status with the saved state and the clock, then publish.
Evaluation evaluate_retirement();
Evaluation evaluate_retirement_with_notice(const RetirementNotice& notice);

std::optional<RetiredInfo> current_retirement();

// For tests: not for other modules.
inline constexpr std::int64_t RELEASE_TIME = 1792206544;  // 2026-10-17 03:09:04 UTC
// The saved state; the defaults when the text is not a valid state.
State parse_state(std::string_view text);
// One evaluation: reads the state file, takes the notice into account, decides,
// and rewrites the file (temp + fsync + rename) only when the state changed.
// Serialised process-wide.
Status compute_retirement_status(const std::filesystem::path& state_path, std::int64_t release_time, std::int64_t now,
                                 const std::optional<RetirementNotice>& notice);
// Stores status.retired as the current retirement; changed when it differs
// from the previous value.
Evaluation publish_retirement(const Status& status);
void set_current_retirement(std::optional<RetiredInfo> value);

}  // namespace update_check
