#pragma once
// The one HTTPS client of the program: the update notice, the embedding
// model and the transcription tools all come through it, under one policy.
//   - https only: any other address, or a redirect to one, is refused;
//   - at most 5 redirects;
//   - a connect time limit, a total time limit, and an end to a stalled
//     transfer;
//   - a size cap, refused as soon as the announced length or the body passes
//     it;
//   - a file is streamed into a temporary sibling, hashed as it comes, and
//     renamed into place only when complete and, when a digest is expected,
//     matching; on any failure nothing is left under either name.
// Error answers (outside 200..299) are not read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct HttpsRequest {
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // Certificate authorities to trust instead of the system's (a server with a
  // certificate of its own, as tests run); empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds total_timeout{3'600'000};
  // A transfer slower than 1 KiB/s for this long ends as timed out.
  std::chrono::seconds stall_timeout{60};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Files only: the permission bits of the saved file.
  unsigned file_mode = 0600;
  // Called as the body arrives: bytes so far and the announced total (0: not announced).
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

enum class FetchFailure {
  Refused,         // not an https address, a redirect away from https, too many redirects
  Unreachable,     // no answer: name lookup, connection, TLS, certificate
  TimedOut,        // a time limit passed or the transfer stalled
  HttpStatus,      // the final answer's status is outside 200..299
  TooLarge,        // the announced length or the body passed max_bytes
  Broken,          // the answer broke off
  Save,            // the file could not be created or put in place
  Write,           // the file could not be written
  DigestMismatch,  // the body's SHA-256 is not the expected one
};

struct FetchError {
  FetchFailure kind;
  // The final answer's head had arrived (the server answered, then failed).
  bool answered = false;
  long status = 0;      // the final answer's status, when it arrived
  std::string message;  // the client library's or the system's text, or what was refused
  std::string sha256;   // DigestMismatch: what the body hashed to
};

// The host of an https address, in lower case; nothing for another scheme,
// an address without a host, or one that cannot be read.
std::optional<std::string> https_host(std::string_view url);

// Starts the client library once for the process; the error is its own text.
[[nodiscard]] std::expected<void, std::string> init_https_client();

// The body of one GET, kept in memory.
[[nodiscard]] std::expected<std::string, FetchError> fetch_text(const std::string& url, const HttpsRequest& request);

struct FetchedFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

// One GET streamed into `destination` through a temporary sibling; when
// `expected_sha256` (hex) is given, the file reaches `destination` only if its
// SHA-256 equals it. An existing `destination` is replaced.
[[nodiscard]] std::expected<FetchedFile, FetchError> fetch_to_file(const std::string& url, const std::filesystem::path& destination,
                                                     const HttpsRequest& request,
                                                     const std::optional<std::string>& expected_sha256 = std::nullopt);

}  // namespace net
