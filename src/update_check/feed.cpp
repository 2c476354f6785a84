/*
 * Turns the feed's settings into one checked answer about updates. A check fetches the notice and
 * then its signature from the same address with ".sig" added, verifies the signature over the
 * notice bytes, and only then parses them. The parsed notice fills two results: one for the page
 * to show and one for the retirement decision. The first failing step ends the check with its
 * text, so no partial result is returned.
 */
#include "update_check/feed.hpp"

#include <fmt/format.h>

#include "net/https_client.hpp"
#include "platform/environment.hpp"
#include "platform/secure_file.hpp"
#include "update_check/build_settings.hpp"
#include "update_check/signed_notice.hpp"
#include "util/text.hpp"

namespace update_check {

namespace {

// The check's answer on a build that names no feed: nothing was tried, so the
// page says so calmly instead of reporting a failure to reach a server.
constexpr std::string_view kNoFeedText = "This build has no update feed";

// Splits at commas, trims and lowercases each part, and drops empty ones: "One, ,two" gives "one"
// and "two".
std::vector<std::string> split_hosts(std::string_view list) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  // A trailing comma leaves start equal to the size, where substr is still valid and yields an
  // empty part that is dropped.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    auto host =
        util::trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!host.empty()) hosts.push_back(util::ascii_lower(host));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

// The build's settings; VELMORANT_UPDATE_FEED_URL, VELMORANT_UPDATE_TRUSTED_KEYS_FILE
// and VELMORANT_UPDATE_CA_FILE replace theirs when set.
FeedSettings feed_settings() {
  FeedSettings s;
  s.feed_url = platform::env_nonempty("VELMORANT_UPDATE_FEED_URL").value_or(std::string(build_settings::kUpdateFeedUrl));
  s.trusted_keys = std::string(build_settings::kTrustedKeys);
  if (auto file = platform::env_nonempty("VELMORANT_UPDATE_TRUSTED_KEYS_FILE")) {
    // An unreadable key file trusts nothing rather than falling back.
    s.trusted_keys = platform::read_file(*file).value_or(std::string());
  }
  // The hosts and the default page come from the build alone; the environment overrides of the
  // feed, keys and certificate file do not change them.
  s.allowed_download_hosts = split_hosts(build_settings::kAllowedDownloadHosts);
  s.default_download_page = fmt::format("https://{}/velmorant-drive/download/", build_settings::kWebHost);
  s.ca_file = platform::env_nonempty("VELMORANT_UPDATE_CA_FILE").value_or(std::string());
  return s;
}

// "Velmorant-Rozor/1.8.1 (linux)"
std::string user_agent() { return fmt::format("Velmorant-Rozor/{} (linux)", APP_VERSION); }

}  // namespace

// The constructor is private, so outside code gets a client only after the HTTPS library has
// started.
std::expected<FeedClient, std::string> FeedClient::create(const FeedSettings& settings) {
  if (auto ready = net::init_https_client(); !ready) return std::unexpected(ready.error());
  return FeedClient(settings.ca_file, settings.timeout);
}

// Serves both the notice and the signature, so the same size limit and timeout apply to each
// request on its own.
std::expected<std::string, std::string> FeedClient::fetch_notice(const std::string& url) const {
  net::HttpsRequest request;
  request.headers = {"User-Agent: " + user_agent(), "Accept: application/json"};
  request.ca_file = ca_file_;
  request.total_timeout = timeout_;
  request.max_bytes = kMaxNoticeBodyBytes;
  auto body = net::fetch_text(url, request);
  if (body) return std::move(*body);
  const net::FetchError& e = body.error();
  // Failures split on whether the server answered. A timeout before an answer has its own text;
  // one after it falls through to the last line, as does a body over the limit.
  if (!e.answered) {
    if (e.kind == net::FetchFailure::TimedOut) return std::unexpected(std::string("The update server did not answer in time"));
    return std::unexpected(std::string("Could not reach the update server"));
  }
  if (e.kind == net::FetchFailure::HttpStatus)
    return std::unexpected(fmt::format("The update server answered with an error ({})", e.status));
  return std::unexpected(std::string("The update server did not finish answering"));
}

void to_json(util::Json& out, const UpdateCheckResult& r) {
  util::Json j = util::Json::object();
  j["available"] = r.available;
  j["current_version"] = r.current_version;
  j["latest_version"] = r.latest_version;
  j["release_notes"] = r.release_notes;
  j["release_url"] = r.release_url;
  // An absent link or message is written as null, so the page finds the same keys each time.
  j["download_url"] = r.download_url ? util::Json(*r.download_url) : util::Json(nullptr);
  j["severity"] = r.severity;
  j["message"] = r.message ? util::Json(*r.message) : util::Json(nullptr);
  out = std::move(j);
}

std::expected<NoticeCheck, std::string> check_notice(const FeedSettings& settings) {
  const auto key_lines = trusted_key_lines(settings.trusted_keys);
  // The client is made before the feed address is looked at, so a library that cannot start is
  // reported even on a build with no feed.
  auto client = FeedClient::create(settings);
  if (!client) return std::unexpected("Could not start the update check: " + client.error());
  // No feed in this build: the check fails quietly, as when offline.
  if (settings.feed_url.empty()) return std::unexpected(std::string(kNoFeedText));
  auto body = client->fetch_notice(settings.feed_url);
  if (!body) return std::unexpected(body.error());
  // Whatever stops the signature from arriving, a timeout included, gives this one text, and the
  // notice is not used.
  auto signature = client->fetch_notice(settings.feed_url + ".sig");
  if (!signature) return std::unexpected(std::string("The update information is not signed"));
  // The notice goes in exactly as received, since a signature covers bytes; parsing waits until
  // this has passed.
  if (!verify_notice_signature(*body, utf8_lossy(*signature), key_lines))
    return std::unexpected(std::string("The update information could not be verified"));
  const auto manifest = parse_manifest(*body);
  if (!manifest) return std::unexpected(std::string("The update information was not in the expected format"));
  const std::string latest(strip_v_prefix(manifest->version));
  const auto latest_version = parse_version(latest);
  if (!latest_version)
    return std::unexpected(std::string("The update information named a version that could not be read"));

  NoticeCheck out;
  UpdateCheckResult& r = out.result;
  r.available = is_newer_version(APP_VERSION, latest);
  r.current_version = std::string(APP_VERSION);
  r.latest_version = latest;
  r.release_notes = manifest->notes.value_or(std::string());
  r.release_url = settings.default_download_page;
  // The notice's page replaces the default only when its host passes the allowed list; otherwise
  // the default stays.
  if (manifest->download_page) {
    if (auto page = allowed_download_url(*manifest->download_page, settings.allowed_download_hosts))
      r.release_url = *page;
  }
  // A direct link is offered only for a newer version. One that is refused leaves download_url
  // empty, and the page still has release_url.
  if (r.available) {
    if (auto url = linux_download_url(manifest->downloads))
      r.download_url = allowed_download_url(*url, settings.allowed_download_hosts);
  }
  r.severity = normalize_severity(manifest->severity);
  // A message of nothing but whitespace counts as none. The retirement notice below copies
  // r.message, so it gets the same answer.
  if (manifest->message && !util::trim(*manifest->message).empty()) r.message = manifest->message;
  out.notice.seq = manifest->seq;
  out.notice.message = r.message;
  // If the running version cannot be parsed, the reason stays empty and the notice blocks nothing.
  if (auto current = parse_version(APP_VERSION))
    out.notice.reason = retirement_reason(*current, *latest_version, manifest->minimum, manifest->blocked);
  return out;
}

std::expected<NoticeCheck, std::string> check_notice() { return check_notice(feed_settings()); }

}  // namespace update_check
