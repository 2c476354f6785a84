/*
 * Reads an update notice into a Manifest, checks its minisign signature with libsodium, and
 * derives the values to show or download from single fields. Parsing and signature checking are
 * independent: parse_manifest looks at no signature, and verify_notice_signature works on the raw
 * bytes, so it needs the body exactly as it was signed. The lines returned by trusted_key_lines
 * are the keys for that check, which decodes them on each call. Unusable input comes back as false
 * or an empty optional.
 */
#include "update_check/signed_notice.hpp"

#include <sodium.h>

#include <array>
#include <set>


#include "net/https_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace update_check {

namespace {

// The fields whose repetition refuses a notice. A field newly read in parse_manifest must be added
// here too, or a second occurrence would silently replace the first.
constexpr std::array<std::string_view, 9> kManifestKeys = {
    "version", "seq", "notes", "download_page", "downloads", "minimum", "blocked", "severity", "message"};

bool is_manifest_key(std::string_view key) {
  for (auto k : kManifestKeys)
    if (k == key) return true;
  return false;
}

// Text, or null as absent; anything else refuses the notice.
bool read_optional_text(const util::Json& obj, const char* key, std::optional<std::string>& out) {
  if (!obj.contains(key) || obj[key].is_null()) return true;
  if (!obj[key].is_string()) return false;
  out = obj[key].get<std::string>();
  return true;
}

std::optional<std::string> decode_base64_bytes(std::string_view text) {
  // Decoded data is never longer than its base64 text, so this size suffices until len gives the
  // real one.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium can stop at a foreign character and still report
  // success. Comparing end with the end of the text refuses such a partial read.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits at '\n' and drops one '\r' before it. A final newline yields a last empty line, so "a\n"
// gives two lines; the size checks in the callers count that one as well.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// A key line is the base64 of a whole minisign public key file, whose second line is base64 again.
// That line decodes to 42 bytes: the mark "Ed", 8 bytes of key id and the 32-byte key.
std::optional<PublicKey> read_public_key(const std::string& key_line) {
  const auto file = decode_base64_text(key_line);
  if (!file) return std::nullopt;
  const auto lines = split_lines(*file);
  if (lines.size() < 2) return std::nullopt;
  const auto raw = decode_base64_bytes(util::trim(lines[1]));
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return std::nullopt;
  PublicKey pk;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, pk.id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES, pk.key.begin());
  return pk;
}

}  // namespace

std::optional<Manifest> parse_manifest(std::string_view body) {
  // Checked before parsing, so the texts copied into the Manifest start from valid UTF-8.
  if (!util::is_valid_utf8(body)) return std::nullopt;
  struct Refused {};
  std::set<std::string> seen;
  auto callback = [&](int depth, util::Json::parse_event_t event, util::Json& parsed) {
    using E = util::Json::parse_event_t;
    // The outermost container starts at depth 0, so at most kMaxJsonDepth containers can be
    // nested. Throwing stops the parser at once; returning false would merely discard the value
    // and go on.
    if ((event == E::object_start || event == E::array_start) && depth >= util::kMaxJsonDepth) throw Refused{};
    // Only the notice's own fields must be unique; inside downloads the later value wins.
    if (event == E::key && depth == 1) {
      const auto key = parsed.get<std::string>();
      if (is_manifest_key(key) && !seen.insert(key).second) throw Refused{};
    }
    return true;
  };
  util::Json obj;
  try {
    obj = util::Json::parse(body.begin(), body.end(), callback);
  } catch (...) {
    return std::nullopt;
  }
  // Presence is tested before each access because operator[] on a non-const object would insert a
  // missing key as null.
  if (!obj.is_object() || !obj.contains("version") || !obj["version"].is_string()) return std::nullopt;
  Manifest m;
  m.version = obj["version"].get<std::string>();
  if (obj.contains("seq")) {
    // Negative numbers, fractions and null are refused; without the field, seq stays 0.
    if (!obj["seq"].is_number_unsigned()) return std::nullopt;
    m.seq = obj["seq"].get<std::uint64_t>();
  }
  if (!read_optional_text(obj, "notes", m.notes) || !read_optional_text(obj, "download_page", m.download_page) ||
      !read_optional_text(obj, "minimum", m.minimum) || !read_optional_text(obj, "severity", m.severity) ||
      !read_optional_text(obj, "message", m.message)) {
    return std::nullopt;
  }
  if (obj.contains("downloads")) {
    if (!obj["downloads"].is_object()) return std::nullopt;
    for (const auto& [k, v] : obj["downloads"].items()) {
      // One entry of the wrong type refuses the whole notice rather than being skipped.
      if (!v.is_string()) return std::nullopt;
      m.downloads[k] = v.get<std::string>();
    }
  }
  if (obj.contains("blocked")) {
    if (!obj["blocked"].is_array()) return std::nullopt;
    for (const auto& v : obj["blocked"]) {
      if (!v.is_string()) return std::nullopt;
      m.blocked.push_back(v.get<std::string>());
    }
  }
  return m;
}

std::vector<std::string> trusted_key_lines(std::string_view text) {
  std::vector<std::string> keys;
  for (auto line : split_lines(text)) {
    line = util::trim(line);
    if (line.empty() || line.front() == '#') continue;
    keys.emplace_back(line);
  }
  return keys;
}

std::string utf8_lossy(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  // The loop has no step of its own: next_code_point must advance pos.
  for (std::size_t pos = 0; pos < bytes.size();) util::append_utf8(out, util::next_code_point(bytes, pos));
  return out;
}

std::optional<std::string> decode_base64_text(std::string_view text) {
  auto bytes = decode_base64_bytes(util::trim(text));
  if (!bytes) return std::nullopt;
  return utf8_lossy(*bytes);
}

bool verify_notice_signature(std::string_view notice, std::string_view signature_text,
                             const std::vector<std::string>& key_lines) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return false;
  const auto file = decode_base64_text(signature_text);
  if (!file) return false;
  const auto lines = split_lines(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) return false;
  const auto sig = decode_base64_bytes(util::trim(lines[1]));
  const auto global = decode_base64_bytes(util::trim(lines[3]));
  // The signature line decodes to 74 bytes: a 2-byte mark, 8 bytes of key id and 64 of signature.
  // These size checks must come before the pointers below reach into the data.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return false;
  // "ED" signs the BLAKE2b-512 digest; the legacy "Ed" kind signs raw bytes and is refused.
  if (sig->substr(0, 2) != "ED") return false;
  const auto* sig_id = reinterpret_cast<const unsigned char*>(sig->data() + 2);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(notice.data()), notice.size(),
                     nullptr, 0);
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, which ties the comment to this one signature.
  std::string global_message(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  global_message += lines[2].substr(kTrusted.size());
  for (const auto& line : key_lines) {
    const auto key = read_public_key(line);
    // The id only selects a key and proves nothing. An unreadable line or a failed check moves on
    // to the next key, so several keys may share an id; with no keys the result is false.
    if (!key || !std::equal(key->id.begin(), key->id.end(), sig_id)) continue;
    if (crypto_sign_verify_detached(sig_bytes, digest.data(), digest.size(), key->key.data()) != 0) continue;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key->key.data()) != 0)
      continue;
    return true;
  }
  return false;
}

// Only ASCII letters are lowered: "Critical" gives "critical". A missing or unknown severity
// becomes "info".
std::string normalize_severity(const std::optional<std::string>& severity) {
  if (!severity) return "info";
  std::string s = *severity;
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "critical" || s == "recommended") return s;
  return "info";
}

std::optional<std::string> allowed_download_url(std::string_view url, const std::vector<std::string>& allowed_hosts) {
  const auto host = net::https_host(url);
  if (!host) return std::nullopt;
  // Whole hosts are compared, so an entry "example.com" does not admit "a.example.com". An empty
  // list admits nothing.
  for (const auto& allowed : allowed_hosts)
    if (*host == allowed) return std::string(url);
  return std::nullopt;
}

std::optional<std::string> linux_download_url(const std::map<std::string, std::string>& downloads) {
  if (auto it = downloads.find("linux"); it != downloads.end()) return it->second;
  return std::nullopt;
}

}  // namespace update_check
