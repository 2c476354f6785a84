#pragma once
// The signed update notice ("latest.json"): its strict reader, the minisign
// check of its detached signature against the trusted keys, and the small
// rules that turn its fields into what the user sees.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_check {

struct Manifest {
  std::string version;
  std::uint64_t seq = 0;
  std::optional<std::string> notes;
  std::optional<std::string> download_page;
  std::map<std::string, std::string> downloads;
  std::optional<std::string> minimum;
  std::vector<std::string> blocked;
  std::optional<std::string> severity;
  std::optional<std::string> message;
};

// Nothing when the body is not exactly one notice object: strict types, a
// field of the notice given twice, anything but white space after the object.
std::optional<Manifest> parse_manifest(std::string_view body);

// The non-empty, non-comment lines of a trusted-keys text, trimmed, in order.
std::vector<std::string> trusted_key_lines(std::string_view text);

// `bytes` as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `signature_text` (base64 of a minisign signature file) is a
// pre-hashed minisign signature of exactly `notice` by one of the key lines,
// with a valid global signature over its trusted comment.
bool verify_notice_signature(std::string_view notice, std::string_view signature_text,
                             const std::vector<std::string>& key_lines);

// "critical", "recommended" or "info".
std::string normalize_severity(const std::optional<std::string>& severity);

// The address unchanged when it is an https URL whose host (lower-cased) is
// exactly one of `allowed_hosts`.
std::optional<std::string> allowed_download_url(std::string_view url, const std::vector<std::string>& allowed_hosts);

// The installer address this build reads: the "linux" entry, case-sensitive.
std::optional<std::string> linux_download_url(const std::map<std::string, std::string>& downloads);

// For tests: not for other modules.
// Strict padded standard base64 (surrounding white space ignored), the bytes
// read as UTF-8 with invalid sequences replaced by U+FFFD.
std::optional<std::string> decode_base64_text(std::string_view text);

}  // namespace update_check
