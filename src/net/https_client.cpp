/*
 * Downloads over HTTPS with libcurl, into memory or into a file that takes its final name only
 * once it is complete and its digest fits. Both fetch functions fill a Transfer with their
 * destination and hand it to one shared routine, which sets up a curl handle and blocks until the
 * transfer ends. Meanwhile curl calls back with header lines, body blocks and progress, and those
 * callbacks record in the Transfer what happened. A callback stops the transfer by returning 0 for
 * data it was given, so the recorded flags, not curl's code alone, decide which failure the caller
 * sees.
 */
#include "net/https_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/system_error.hpp"
#include "util/text.hpp"

namespace net {

namespace {

namespace fs = std::filesystem;

constexpr long kMaxRedirects = 5;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Where one transfer's body goes and what is known of its answer.
struct Transfer {
  // Borrowed from perform(), which owns the handle; it dangles once perform() returns.
  CURL* curl = nullptr;
  std::uint64_t cap = 0;
  bool head_done = false;    // the final answer's head has arrived
  bool redirecting = false;  // the head being read announces a redirect
  long status = 0;
  bool too_large = false;
  std::uint64_t received = 0;
  std::string* text = nullptr;             // a body kept in memory
  int fd = -1;                             // or a body written to a file
  // Must be set whenever text is null, since on_body then uses both fd and digest.
  util::Sha256Stream* digest = nullptr;    // hashed as it is written
  int write_errno = 0;
  const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr;
};

bool success_status(long code) { return code >= 200 && code <= 299; }

// Called by curl for one header line at a time, for redirects and interim answers too. Returning
// anything but the line's size makes curl abort with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new answer, so a Location seen in the previous one must not count
    // for it.
    t->redirecting = false;
  } else if (line.size() >= 9 && util::equals_ascii_ci(line.substr(0, 9), "location:")) {
    t->redirecting = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // A 3xx counts as followed only if it names a Location. For a 302 with Location and then a
    // 200, head_done is set at the 200; a 304 without Location ends the transfer here as an error
    // status.
    const bool followed = code >= 300 && code < 400 && t->redirecting;
    if (code >= 200 && !followed) {
      t->head_done = true;
      t->status = code;
      // An error answer's body is not read.
      if (!success_status(code)) return 0;
      // An announced length over the cap is refused before any of it comes.
      curl_off_t length = -1;
      // The length stays negative when the server announces none; the running count in on_body
      // then enforces the cap.
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::uint64_t>(length) > t->cap) {
        t->too_large = true;
        return 0;
      }
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before storing, so received never exceeds cap. With cap 10 and 6 bytes received, a
  // block of 4 is taken and a block of 5 stops the transfer with none of it kept.
  if (t->received + n > t->cap) {
    t->too_large = true;
    return 0;
  }
  if (t->text != nullptr) {
    t->text->append(data, n);
  } else {
    // write() may take only part of the block, so the loop goes on from where it stopped and
    // repeats a call that a signal interrupted.
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(t->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->write_errno = errno;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
    t->digest->update(std::string_view(data, n));
  }
  t->received += n;
  return n;
}

// A total of 0 tells the callback that the size is not known. Returning nonzero would make curl
// abort the transfer.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->progress != nullptr && *t->progress)
    (*t->progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total > 0 ? total : 0));
  return 0;
}

bool is_https(const std::string& url) {
  return url.size() > 8 && util::equals_ascii_ci(std::string_view(url).substr(0, 8), "https://");
}

// Looks at the Transfer's own findings before rc, because a stop by a callback reaches rc only as
// a general write error. A 404, for example, is stopped by on_header and reported as HttpStatus
// with "HTTP 404".
FetchError failure_of(const Transfer& t, CURLcode rc, const char* error_text) {
  FetchError e{FetchFailure::Unreachable, t.head_done, t.head_done ? t.status : 0, {}, {}};
  if (t.too_large) {
    e.kind = FetchFailure::TooLarge;
    e.message = fmt::format("the answer is larger than {} bytes", t.cap);
  } else if (t.write_errno != 0) {
    e.kind = FetchFailure::Write;
    e.message = util::errno_text(t.write_errno);
  } else if (t.head_done && !success_status(t.status)) {
    e.kind = FetchFailure::HttpStatus;
    e.message = fmt::format("HTTP {}", t.status);
  } else {
    switch (rc) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_TOO_MANY_REDIRECTS:
        e.kind = FetchFailure::Refused;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        e.kind = FetchFailure::TimedOut;
        break;
      default:
        // Once a head has arrived the server was evidently reached, so a later failure means a
        // broken transfer.
        e.kind = t.head_done ? FetchFailure::Broken : FetchFailure::Unreachable;
    }
    // curl leaves the buffer empty when it has no detail to add to the code.
    e.message = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  }
  return e;
}

// Runs one blocking transfer. The caller must have set either text, or fd and digest; the
// remaining fields are filled in here and by the callbacks.
[[nodiscard]] std::expected<void, FetchError> perform(const std::string& url, const HttpsRequest& request, Transfer& t) {
  if (!is_https(url)) return std::unexpected(FetchError{FetchFailure::Refused, false, 0, "not an https address", {}});
  if (auto ready = init_https_client(); !ready)
    return std::unexpected(FetchError{FetchFailure::Unreachable, false, 0, ready.error(), {}});
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(FetchError{FetchFailure::Unreachable, false, 0, "cannot start the HTTP client", {}});
  curl_slist* list = nullptr;
  for (const std::string& h : request.headers) {
    // On failure curl returns null and leaves the old list as it was, so that list still has to be
    // freed here.
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return std::unexpected(FetchError{FetchFailure::Unreachable, false, 0, "cannot start the HTTP client", {}});
    }
    list = next;
  }
  // curl keeps only a pointer to the list, which must therefore live until curl_easy_perform is
  // done.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  t.curl = curl.get();
  t.cap = request.max_bytes;
  t.progress = &request.on_progress;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Applies to each redirect target, so a redirect to plain http ends as Refused instead of being
  // followed.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.stall_timeout.count() > 0) {
    // Gives up when the speed stays below 1024 bytes per second for the stall time, which curl
    // takes in seconds; this ends as TimedOut, like the other time limits.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, request.on_progress ? 0L : 1L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && !t.too_large && t.head_done && success_status(t.status)) return {};
  return std::unexpected(failure_of(t, rc, error_text));
}

}  // namespace

std::optional<std::string> https_host(std::string_view url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> result;
  const std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && util::ascii_lower(scheme) == "https" &&
      *host != '\0')
    result = util::ascii_lower(host);
  // Both pointers are still null if an earlier step failed, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return result;
}

std::expected<void, std::string> init_https_client() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Runs once per process even when threads race here. The result is kept, so a failed start is
  // reported to every later caller and not tried again.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  return {};
}

// On failure the part of the body already received is dropped.
std::expected<std::string, FetchError> fetch_text(const std::string& url, const HttpsRequest& request) {
  std::string body;
  Transfer t;
  t.text = &body;
  if (auto done = perform(url, request, t); !done) return std::unexpected(done.error());
  return body;
}

// Writes to a temporary file, then syncs, checks the digest and renames, in that order, so a
// failure before the rename leaves an existing destination untouched.
std::expected<FetchedFile, FetchError> fetch_to_file(const std::string& url, const fs::path& destination,
                                                     const HttpsRequest& request,
                                                     const std::optional<std::string>& expected_sha256) {
  const fs::path temp = util::temp_sibling(destination);
  // O_EXCL makes the open fail if the name is taken, so no other file is overwritten; for the same
  // reason this failure path removes nothing.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, request.file_mode);
  if (fd < 0) return std::unexpected(FetchError{FetchFailure::Save, false, 0, util::errno_text(errno), {}});
  util::Sha256Stream digest;
  Transfer t;
  t.fd = fd;
  t.digest = &digest;
  auto done = perform(url, request, t);
  // errno is saved before close() can change it. Syncing ahead of the rename keeps the final name
  // from pointing at data not yet on disk.
  const int sync_errno = done && ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  std::error_code ec;
  // Each failure after the open goes through here, so the temporary file does not stay behind.
  const auto fail = [&](FetchError e) {
    fs::remove(temp, ec);
    return std::unexpected(std::move(e));
  };
  if (!done) return fail(std::move(done.error()));
  if (sync_errno != 0) return fail(FetchError{FetchFailure::Write, true, t.status, util::errno_text(sync_errno), {}});
  FetchedFile fetched{t.received, util::to_hex(digest.finish())};
  // Only the expected digest is lowered, so the comparison relies on to_hex giving lower case.
  if (expected_sha256 && util::ascii_lower(*expected_sha256) != fetched.sha256) {
    return fail(FetchError{FetchFailure::DigestMismatch, true, t.status,
                           fmt::format("SHA-256 {} does not match the expected {}", fetched.sha256,
                                       util::ascii_lower(*expected_sha256)),
                           fetched.sha256});
  }
  fs::rename(temp, destination, ec);
  // The message is copied into the error before fail() runs, as its remove() overwrites ec.
  if (ec) return fail(FetchError{FetchFailure::Save, true, t.status, ec.message(), {}});
  return fetched;
}

}  // namespace net
