#include "update_check/feed.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/environment.hpp"
#include "platform/secure_file.hpp"
#include "update_check/build_settings.hpp"
#include "update_check/signed_notice.hpp"
#include "util/text.hpp"

namespace update_check {

namespace {

std::vector<std::string> split_hosts(std::string_view list) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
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

struct Transfer {
  std::string body;
  bool head_done = false;    // the final answer's head has arrived
  bool redirecting = false;  // the head being read announces a redirect
  long status = 0;
  bool too_large = false;
  CURL* curl = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->redirecting = false;
  } else if (line.size() >= 9 && util::equals_ascii_ci(line.substr(0, 9), "location:")) {
    t->redirecting = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    const bool followed = code >= 300 && code < 400 && t->redirecting;
    if (code >= 200 && !followed) {
      t->head_done = true;
      t->status = code;
      // An error answer's body is not read.
      if (code > 299) return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxNoticeBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

FeedSettings feed_settings() {
  FeedSettings s;
  s.feed_url = platform::env_nonempty("VELMORANT_UPDATE_FEED_URL").value_or(std::string(build_settings::kUpdateFeedUrl));
  s.trusted_keys = std::string(build_settings::kTrustedKeys);
  if (auto file = platform::env_nonempty("VELMORANT_UPDATE_TRUSTED_KEYS_FILE")) {
    // An unreadable key file trusts nothing rather than falling back.
    s.trusted_keys = platform::read_file(*file).value_or(std::string());
  }
  s.allowed_download_hosts = split_hosts(build_settings::kAllowedDownloadHosts);
  s.default_download_page = fmt::format("https://{}/velmorant-drive/download/", build_settings::kWebHost);
  s.ca_file = platform::env_nonempty("VELMORANT_UPDATE_CA_FILE").value_or(std::string());
  return s;
}

std::string user_agent() { return fmt::format("Velmorant-Rozor/{} (linux)", APP_VERSION); }

std::expected<FeedClient, std::string> FeedClient::create(const FeedSettings& settings) {
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return std::unexpected(std::string(curl_easy_strerror(rc)));
  return FeedClient(settings.ca_file, settings.timeout);
}

std::expected<std::string, std::string> FeedClient::fetch_notice(const std::string& url) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("Could not reach the update server"));
  curl_slist* list = nullptr;
  for (const std::string& h : {"User-Agent: " + user_agent(), std::string("Accept: application/json")}) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (!next) {
      curl_slist_free_all(list);
      return std::unexpected(std::string("Could not reach the update server"));
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  Transfer t;
  t.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  const CURLcode rc = curl_easy_perform(c);

  if (!t.head_done) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("The update server did not answer in time"));
    return std::unexpected(std::string("Could not reach the update server"));
  }
  if (t.status < 200 || t.status > 299)
    return std::unexpected(fmt::format("The update server answered with an error ({})", t.status));
  if (rc != CURLE_OK || t.too_large) return std::unexpected(std::string("The update server did not finish answering"));
  return std::move(t.body);
}

util::Json to_json(const UpdateCheckResult& r) {
  util::Json j = util::Json::object();
  j["available"] = r.available;
  j["current_version"] = r.current_version;
  j["latest_version"] = r.latest_version;
  j["release_notes"] = r.release_notes;
  j["release_url"] = r.release_url;
  j["download_url"] = r.download_url ? util::Json(*r.download_url) : util::Json(nullptr);
  j["severity"] = r.severity;
  j["message"] = r.message ? util::Json(*r.message) : util::Json(nullptr);
  return j;
}

std::expected<NoticeCheck, std::string> check_notice(const FeedSettings& settings) {
  const auto key_lines = trusted_key_lines(settings.trusted_keys);
  auto client = FeedClient::create(settings);
  if (!client) return std::unexpected("Could not start the update check: " + client.error());
  // No feed in this build: the check fails quietly, as when offline.
  if (settings.feed_url.empty()) return std::unexpected(std::string(kNoFeedText));
  auto body = client->fetch_notice(settings.feed_url);
  if (!body) return std::unexpected(body.error());
  auto signature = client->fetch_notice(settings.feed_url + ".sig");
  if (!signature) return std::unexpected(std::string("The update information is not signed"));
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
  if (manifest->download_page) {
    if (auto page = allowed_download_url(*manifest->download_page, settings.allowed_download_hosts))
      r.release_url = *page;
  }
  if (r.available) {
    if (auto url = linux_download_url(manifest->downloads))
      r.download_url = allowed_download_url(*url, settings.allowed_download_hosts);
  }
  r.severity = normalize_severity(manifest->severity);
  if (manifest->message && !util::trim(*manifest->message).empty()) r.message = manifest->message;
  out.notice.seq = manifest->seq;
  out.notice.message = r.message;
  if (auto current = parse_version(APP_VERSION))
    out.notice.reason = retirement_reason(*current, *latest_version, manifest->minimum, manifest->blocked);
  return out;
}

std::expected<NoticeCheck, std::string> check_notice() { return check_notice(feed_settings()); }

}  // namespace update_check
