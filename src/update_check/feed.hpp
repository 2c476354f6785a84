#pragma once
// Fetching the signed update notice and its signature over HTTPS, and the
// notice check that turns them into what the UI and the retirement decision
// need. Every failure is one short text the UI can show.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update_check/retirement.hpp"
#include "util/json.hpp"

namespace update_check {

// Where the notice comes from and whom to trust: build settings, with
// environment overrides for a feed of one's own (tests).
struct FeedSettings {
  std::string feed_url;  // empty: no feed, every check fails as if offline
  std::string trusted_keys;
  std::vector<std::string> allowed_download_hosts;
  std::string default_download_page;
  std::string ca_file;  // empty: the system's certificate authorities
  std::chrono::milliseconds timeout{15'000};
};

class FeedClient {
 public:
  // The error is the client library's own text.
  [[nodiscard]] static std::expected<FeedClient, std::string> create(const FeedSettings& settings);
  // One GET with the User-Agent and "Accept: application/json" headers: the
  // body bytes as received, or the failure's text. https only, redirects
  // included; bodies over 1 MiB count as not finished.
  [[nodiscard]] std::expected<std::string, std::string> fetch_notice(const std::string& url) const;

 private:
  FeedClient(std::string ca_file, std::chrono::milliseconds timeout)
      : ca_file_(std::move(ca_file)), timeout_(timeout) {}
  std::string ca_file_;
  std::chrono::milliseconds timeout_;
};

struct UpdateCheckResult {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string release_notes;
  std::string release_url;
  std::optional<std::string> download_url;
  std::string severity;
  std::optional<std::string> message;
};
void to_json(util::Json& out, const UpdateCheckResult& result);

struct NoticeCheck {
  UpdateCheckResult result;
  RetirementNotice notice;
};

// Fetches, verifies and reads the notice; touches no state.
[[nodiscard]] std::expected<NoticeCheck, std::string> check_notice(const FeedSettings& settings);
[[nodiscard]] std::expected<NoticeCheck, std::string> check_notice();

// For tests: not for other modules.
inline constexpr std::size_t kMaxNoticeBodyBytes = 1 << 20;

}  // namespace update_check
