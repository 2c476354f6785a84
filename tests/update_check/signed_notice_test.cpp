// The update notice: its strict reader, the minisign check against trusted
// keys (keys and signatures made by the minisign program), and the field rules.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/update_feed.hpp"
#include "update_check/signed_notice.hpp"

namespace {

using namespace update_check;

// Only the version is required. An absent field leaves its default, and a single wrong field
// refuses the whole notice rather than just that field.
TEST(Manifest, ReadsStrictlyOrRefusesTheWholeNotice) {
  auto only_version = parse_manifest(R"({"version":"1.9.0"})");
  ASSERT_TRUE(only_version);
  EXPECT_EQ(only_version->seq, 0u);
  EXPECT_FALSE(only_version->notes || only_version->download_page || only_version->minimum || only_version->severity ||
               only_version->message);
  EXPECT_TRUE(only_version->downloads.empty() && only_version->blocked.empty());

  // Packs the tolerated cases into one text: the largest 64-bit sequence number, a null note, an
  // unknown field, a repeated key inside downloads, and white space after the value.
  auto full = parse_manifest(
      "{\"version\":\"v2.0.0\",\"seq\":18446744073709551615,\"notes\":null,\"extra\":[1,{\"x\":2}],"
      "\"downloads\":{\"linux\":\"a\",\"linux\":\"b\"},\"blocked\":[\"<1.8.2\"],\"message\":\"m\"} \r\n\t");
  ASSERT_TRUE(full);
  // The number must survive exactly; read through a double it would be rounded to
  // 18446744073709551616, which no longer fits.
  EXPECT_EQ(full->seq, 18446744073709551615u);
  EXPECT_EQ(full->downloads.at("linux"), "b");  // the later value wins inside downloads
  EXPECT_EQ(full->blocked, std::vector<std::string>{"<1.8.2"});
  EXPECT_EQ(full->message, "m");

  // Null is accepted for notes above but not for downloads or blocked. The sequence
  // 18446744073709551616 is one past the 64-bit limit and is refused, not wrapped to 0.
  for (const char* bad : {
           R"({"seq":1})",                      // no version
           R"({"version":"1.9.0","seq":-1})",   // negative
           R"({"version":"1.9.0","seq":1.0})",  // fraction
           R"({"version":"1.9.0","seq":"1"})",  // text
           R"({"version":"1.9.0","seq":18446744073709551616})", R"({"version":"1.9.0","downloads":null})",
           R"({"version":"1.9.0","downloads":{"linux":1}})", R"({"version":"1.9.0","blocked":null})",
           R"({"version":"1.9.0","blocked":["1.8.1",2]})", R"({"version":"1.9.0","notes":5})",
           R"({"version":"1.9.0","version":"1.9.1"})",  // a notice field twice
           R"({"version":"1.9.0"} {})",                 // a second value
           R"({"version":"1.9.0"}x)", R"(["version"])",
           "{\"version\":\"1.9.0\",\"notes\":\"\xff\"}",  // not UTF-8
       }) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

TEST(Manifest, SeverityAndDownloadAddressRules) {
  // Case is folded but blanks are not trimmed, and whatever is not recognised falls back to info,
  // the same as an absent severity.
  EXPECT_EQ(normalize_severity(std::nullopt), "info");
  EXPECT_EQ(normalize_severity("CRITICAL"), "critical");
  EXPECT_EQ(normalize_severity("Recommended"), "recommended");
  EXPECT_EQ(normalize_severity(" critical"), "info");
  EXPECT_EQ(normalize_severity("urgent"), "info");
  EXPECT_EQ(normalize_severity(""), "info");

  // Hosts are compared whole and without regard to case. A subdomain therefore needs its own
  // entry, as download has here.
  const std::vector<std::string> hosts = {"velmorant.example", "download.velmorant.example"};
  for (const char* ok : {"https://velmorant.example/x", "HTTPS://velmorant.example/x",
                         "https://Download.Velmorant.EXAMPLE:8443/a?b=c#d", "https://user@velmorant.example/"}) {
    // The address comes back exactly as given, with its original case; a port or user name does
    // not affect the host check.
    EXPECT_EQ(allowed_download_url(ok, hosts), std::optional<std::string>(ok)) << ok;
  }
  // Covers plain http, a host that is not listed, an unlisted subdomain, a final dot, a listed
  // name used as a mere prefix, and texts without a scheme or host.
  for (const char* bad : {"http://velmorant.example/x", "https://evil.example/x", "https://sub.velmorant.example/x",
                          "https://velmorant.example./x", "https://velmorant.example.evil.example/",
                          "velmorant.example/x", "", "https:///x"}) {
    EXPECT_FALSE(allowed_download_url(bad, hosts)) << bad;
  }
  // The key has to be exactly linux; the capital L below finds nothing, and no other platform is
  // used instead.
  EXPECT_EQ(linux_download_url({{"linux", "https://a"}, {"windows", "https://b"}}), "https://a");
  EXPECT_FALSE(linux_download_url({{"Linux", "https://a"}, {"windows", "https://b"}}));
}

TEST(Manifest, TrustedKeyLinesSkipCommentsAndBlanks) {
  // Lines end in CRLF here, so the carriage return has to be trimmed along with the blanks, or it
  // would become part of the key.
  EXPECT_EQ(trusted_key_lines("# keys\r\n# more\r\n\r\n  AAA  \r\n# spare\r\nBBB\r\n"),
            (std::vector<std::string>{"AAA", "BBB"}));
  EXPECT_TRUE(trusted_key_lines("").empty());
}

TEST(Manifest, Base64TextIsStrict) {
  // White space is dropped only around the text; the wrapped case below shows that a line break
  // inside is refused.
  EXPECT_EQ(decode_base64_text("  aGVsbG8=\r\n"), "hello");
  EXPECT_FALSE(decode_base64_text("aGVsbG8"));     // padding missing
  // Two bytes fill 16 of the 18 bits in three characters, so the last two must be zero. The
  // character 8 stands for 111100, while 9 stands for 111101 and leaves a stray bit.
  EXPECT_FALSE(decode_base64_text("aGVsbG9="));    // stray bits in the last character
  EXPECT_FALSE(decode_base64_text("aGVs\nbG8="));  // wrapped
  EXPECT_FALSE(decode_base64_text("aGVs*G8="));
  EXPECT_EQ(decode_base64_text("/w=="), "\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
}

// The keys are made once for the suite and shared by its tests, which only read them. Primary and
// spare go into the trusted list; stranger is a real key left out of it, so its signatures are
// well formed but must not count.
class Signature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    primary_ = new test_support::MinisignKey(test_support::make_minisign_key(dir_->path(), "primary"));
    spare_ = new test_support::MinisignKey(test_support::make_minisign_key(dir_->path(), "spare"));
    stranger_ = new test_support::MinisignKey(test_support::make_minisign_key(dir_->path(), "stranger"));
  }
  // The directory goes last, after the keys that were made in it.
  static void TearDownTestSuite() {
    delete primary_;
    delete spare_;
    delete stranger_;
    delete dir_;
  }
  // Returns the signature file as one base64 text, the form the check takes. The pre-hashed kind
  // is the default because the check refuses the legacy one.
  std::string sign(const test_support::MinisignKey& key, const std::string& text,
                   test_support::SignatureKind kind = test_support::SignatureKind::PreHashed) {
    return test_support::minisign_signature(key, dir_->path(), text, kind);
  }
  // Built as a commented CRLF list and read by trusted_key_lines, so the check gets its keys the
  // way that reader delivers them.
  std::vector<std::string> trusted() const {
    return trusted_key_lines("# primary\r\n" + primary_->key_line + "\r\n# spare\r\n" + spare_->key_line + "\r\n");
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::MinisignKey* primary_ = nullptr;
  static inline test_support::MinisignKey* spare_ = nullptr;
  static inline test_support::MinisignKey* stranger_ = nullptr;
};

TEST_F(Signature, AcceptsTrustedKeysOverTheExactBytesOnly) {
  // The blanks after the colons and the final newline are signed too. The re-encoded text below
  // has the same fields but other bytes, and so fails.
  const std::string notice = "{\"version\": \"1.9.0\", \"seq\": 3}\n";
  const std::string by_primary = sign(*primary_, notice);
  EXPECT_TRUE(verify_notice_signature(notice, by_primary, trusted()));
  EXPECT_TRUE(verify_notice_signature(notice, "  " + by_primary + "\r\n", trusted()));
  EXPECT_TRUE(verify_notice_signature(notice, sign(*spare_, notice), trusted()));

  // The same content re-encoded, a key that is not listed, the legacy kind, no keys at all.
  EXPECT_FALSE(verify_notice_signature("{\"seq\":3,\"version\":\"1.9.0\"}", by_primary, trusted()));
  EXPECT_FALSE(verify_notice_signature(notice, sign(*stranger_, notice), trusted()));
  EXPECT_FALSE(
      verify_notice_signature(notice, sign(*primary_, notice, test_support::SignatureKind::Legacy), trusted()));
  EXPECT_FALSE(verify_notice_signature(notice, by_primary, {}));
  // An unreadable key line is passed over and does not end the search: with stranger after it the
  // check fails, with primary after it the check succeeds.
  EXPECT_FALSE(verify_notice_signature(notice, by_primary, {"not a key", stranger_->key_line}));
  EXPECT_TRUE(verify_notice_signature(notice, by_primary, {"not a key", primary_->key_line}));

  // Broken signature texts.
  std::string wrapped = by_primary;
  // Offset 40 lies inside the base64 text, so trimming the ends cannot remove the break.
  wrapped.insert(40, "\n");
  EXPECT_FALSE(verify_notice_signature(notice, wrapped, trusted()));
  std::string unpadded = by_primary;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Base64 has padding only if the length is not a multiple of three. Without any, the text would
  // be unchanged and still valid.
  if (unpadded != by_primary) {
    EXPECT_FALSE(verify_notice_signature(notice, unpadded, trusted()));
  }
  EXPECT_FALSE(verify_notice_signature(notice, "", trusted()));

  // A trusted comment changed after signing breaks the global signature.
  auto file = *decode_base64_text(by_primary);
  // The change is made in the decoded file, and the text must be found first because replace
  // throws on npos.
  const auto at = file.find("trusted comment: test notice");
  ASSERT_NE(at, std::string::npos);
  // 28 is the length of the text found, and only its last letter changes. The notice and its own
  // signature still fit, so the refusal comes from the global signature over the trusted comment.
  file.replace(at, 28, "trusted comment: test notics");
  EXPECT_FALSE(verify_notice_signature(notice, test_support::base64(file), trusted()));
}

}  // namespace
