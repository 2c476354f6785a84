// The notice check against an HTTPS feed of the test's own on loopback: a
// certificate authority made with openssl, keys and signatures made with
// minisign, and answers the tests set.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/update_feed.hpp"
#include "update_check/feed.hpp"
#include "update_check/signed_notice.hpp"

namespace {

using namespace update_check;
using test_support::HttpsAnswer;

// Runs check_notice against a local HTTPS server and checks both what an accepted notice yields
// and which error a refused one gives. A test publishes a notice with its signature, builds
// settings that trust the suite's key and the test authority, then calls the check. The folder and
// key are shared by the whole suite, while the server belongs to the single test. Publishing must
// come before the check, since the client fetches the notice and its signature as two separate
// requests.
class Feed : public ::testing::Test {
 protected:
  // Making a key starts the minisign program, so it happens once for the suite. The folder comes
  // first because the key files are written into it.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    key_ = new test_support::MinisignKey(test_support::make_minisign_key(dir_->path(), "feed"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete dir_;
  }
  FeedSettings settings() const {
    FeedSettings s;
    s.feed_url = server_.url("/latest.json");
    // The comment line and the CRLF endings are deliberate input: a check succeeds only if the key
    // list is read correctly around both.
    s.trusted_keys = "# test feed key\r\n" + key_->key_line + "\r\n";
    // Addresses in a notice count only when their host is listed here; a release page on another
    // host gives way to the default page below.
    s.allowed_download_hosts = {"downloads.test", "www.test"};
    s.default_download_page = "https://www.test/velmorant-drive/download/";
    s.ca_file = test_support::shared_test_certificates().ca_file.string();
    return s;
  }
  // Serves `notice` with its signature (or the given signature text).
  void publish(const std::string& notice, std::optional<std::string> signature = std::nullopt) {
    server_.set("/latest.json", {200, notice});
    // The signature covers the exact bytes of the notice. The argument of value_or is evaluated in
    // every call, so minisign runs even when a signature text is given, and its result is then
    // dropped.
    server_.set("/latest.json.sig",
                {200, signature.value_or(test_support::minisign_signature(*key_, dir_->path(), notice))});
  }
  // An unexpected success becomes a text of its own, so the comparison fails readably instead of
  // asking a successful result for its error.
  std::string error_of(const FeedSettings& s) {
    auto r = check_notice(s);
    return r ? std::string("(no error)") : r.error();
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::MinisignKey* key_ = nullptr;
  // GoogleTest builds a new fixture object for each test, so answers and recorded requests start
  // afresh; the exact request count below relies on that.
  test_support::HttpsServer server_{test_support::shared_test_certificates()};
};

TEST_F(Feed, NewerVersionOffersItsLinuxDownload) {
  publish(R"({"version":"v1.9.0","seq":7,"notes":"Faster search.","download_page":"https://evil.test/",
              "downloads":{"windows":"https://downloads.test/setup.exe","linux":"https://downloads.test/rozor-1.9.0.tar.gz"},
              "severity":"Critical","message":"  Please update.  "})");
  auto checked = check_notice(settings());
  ASSERT_TRUE(checked) << checked.error();
  // Comparing the whole JSON text pins field names and order too. "v1.9.0" loses its "v",
  // "Critical" becomes lower case, the message keeps its outer spaces, and the page on evil.test
  // is replaced by the default one.
  EXPECT_EQ(util::dump_json(util::Json(checked->result)),
            R"({"available":true,"current_version":"1.8.1","latest_version":"1.9.0","release_notes":"Faster search.",)"
            R"("release_url":"https://www.test/velmorant-drive/download/",)"
            R"("download_url":"https://downloads.test/rozor-1.9.0.tar.gz","severity":"critical",)"
            R"("message":"  Please update.  "})");
  EXPECT_EQ(checked->notice.seq, 7u);
  EXPECT_EQ(checked->notice.message, "  Please update.  ");
  EXPECT_FALSE(checked->notice.reason);

  // Both requests carry the product's User-Agent and exactly one Accept header.
  const auto heads = server_.request_heads();
  // Must stop the test on a mismatch, as the next lines index both entries. The notice is
  // requested first, its signature second.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("GET /latest.json HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("GET /latest.json.sig HTTP/1.1\r\n"), std::string::npos);
  for (const auto& head : heads) {
    EXPECT_NE(head.find("\r\nUser-Agent: Velmorant-Rozor/1.8.1 (linux)\r\n"), std::string::npos) << head;
    // The leading line break ties the match to the start of a header line. Comparing through the
    // closing line break rules out a longer value, and searching again from one past the match
    // finds a second header.
    const auto accept = head.find("\r\nAccept: ");
    ASSERT_NE(accept, std::string::npos) << head;
    const std::string expected = "\r\nAccept: application/json\r\n";
    EXPECT_EQ(head.substr(accept, expected.size()), expected);
    EXPECT_EQ(head.find("\r\nAccept: ", accept + 1), std::string::npos) << head;
  }
}

TEST_F(Feed, SameVersionOffersNoDownloadButKeepsTheReleasePage) {
  publish(
      R"({"version":"1.8.1","download_page":"https://WWW.test/notes","downloads":{"linux":"https://downloads.test/x"},
              "message":" \n\t "})");
  auto checked = check_notice(settings());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->result.available);
  EXPECT_FALSE(checked->result.download_url);
  EXPECT_EQ(checked->result.release_url, "https://WWW.test/notes");
  EXPECT_EQ(checked->result.release_notes, "");
  EXPECT_EQ(checked->result.severity, "info");
  EXPECT_FALSE(checked->result.message);
  EXPECT_FALSE(checked->notice.reason);

  // Newer, but the linux address is on a foreign host: no download address.
  publish(R"({"version":"1.9.0","downloads":{"linux":"https://evil.test/x"}})");
  checked = check_notice(settings());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->result.available);
  EXPECT_FALSE(checked->result.download_url);
}

// An entry that is no version is passed over without spoiling the list, so the 1.8.1 after it
// still matches the running version.
TEST_F(Feed, BlockedVersionRetiresThroughTheDecision) {
  publish(R"({"version":"1.9.0","seq":3,"blocked":["not a version","1.8.1"]})");
  auto checked = check_notice(settings());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->notice.reason, "version 1.8.1 is on the list of blocked versions");
  const auto state = dir_->path() / "blocked-state" / "update_state.json";
  auto status = compute_retirement_status(state, RELEASE_TIME, RELEASE_TIME + 10, checked->notice);
  ASSERT_TRUE(status.retired);
  // The status carries a short code, while the sentence from the notice goes in brackets into the
  // message for the user.
  EXPECT_EQ(status.retired->reason, "blocked");
  EXPECT_EQ(status.retired->message,
            "This version is no longer supported (version 1.8.1 is on the list of blocked versions). Update to keep "
            "using the connector and device sync.");
}

TEST_F(Feed, RefusedNoticesNameTheirFault) {
  const std::string notice = R"({"version":"1.9.0","blocked":["*"]})";
  struct Case {
    const char* what;
    // Runs after a valid notice has been published, so it changes only what its case is about.
    std::function<void()> arrange;
    const char* error;
    bool timed = false;  // ends at the time limit, measured from the server's stall
  };
  const std::vector<Case> cases = {
      {"notice missing",
       [&] {
         server_.set("/latest.json", {404, "gone"});
       },
       "The update server answered with an error (404)"},
      {"server error",
       [&] {
         server_.set("/latest.json", {500, "oops"});
       },
       "The update server answered with an error (500)"},
      {"signature missing",
       [&] {
         publish(notice);
         // The same 404 reads differently by path: on the notice it is a server error, on the
         // signature it means unsigned.
         server_.set("/latest.json.sig", {404, ""});
       },
       "The update information is not signed"},
      {"changed after signing",
       [&] { publish(notice, test_support::minisign_signature(*key_, dir_->path(), notice + " ")); },
       "The update information could not be verified"},
      {"legacy signature",
       [&] {
         // The right key signs the right bytes here, so only the kind of signature can cause the
         // refusal.
         publish(notice,
                 test_support::minisign_signature(*key_, dir_->path(), notice, test_support::SignatureKind::Legacy));
       },
       "The update information could not be verified"},
      {"empty body", [&] { publish("", ""); }, "The update information could not be verified"},
      {"signed broken JSON", [&] { publish(R"({"version":"1.9.0",)"); },
       "The update information was not in the expected format"},
      {"signed two-part version", [&] { publish(R"({"version":"1.9"})"); },
       "The update information named a version that could not be read"},
      {"redirect to http",
       [&] {
         server_.set("/latest.json", {302, "", "Location: http://127.0.0.1:1/latest.json\r\n"});
       },
       "Could not reach the update server"},
      {"oversized body", [&] { publish(std::string(kMaxNoticeBodyBytes + 1, ' ')); },
       "The update server did not finish answering"},
      {"no answer in time",
       [&] {
         // Ten minutes outlast every limit tried: 300 ms doubled nine times is 153.6 s, the first
         // value past the two-minute stop.
         server_.set("/latest.json", {200, notice, "", std::chrono::minutes(10)});
       },
       "The update server did not answer in time", true},
      {"body dribbled past the limit",
       [&] {
         server_.set("/latest.json", {200, notice, "", {}, std::chrono::minutes(10)});
       },
       "The update server did not finish answering", true},
  };
  for (const auto& c : cases) {
    // Resets both paths, or a case would inherit the answers of the one before, such as a missing
    // signature.
    publish(notice);
    c.arrange();
    if (!c.timed) {
      EXPECT_EQ(error_of(settings()), c.error) << c.what;
      continue;
    }
    // A first attempt at 300 ms counts only if the server's stall filled enough of it; otherwise
    // 600 ms follows, then 1.2 s.
    const std::string error = test_support::with_limit_from_the_stall(
        std::chrono::milliseconds(300),
        [&](std::chrono::milliseconds limit) {
          auto s = settings();
          s.timeout = limit;
          return error_of(s);
        },
        [&](const test_support::TimedAttempt& a) { return server_.stalled_through(a); });
    EXPECT_EQ(error, c.error) << c.what;
  }

  // Nothing on the port: as when offline. No feed in this build: nothing tried.
  auto s = settings();
  s.feed_url = "https://127.0.0.1:1/latest.json";
  EXPECT_EQ(error_of(s), "Could not reach the update server");
  s.feed_url.clear();
  EXPECT_EQ(error_of(s), "This build has no update feed");
  // A server whose certificate no trusted authority signed.
  s = settings();
  // Without the test authority's file the server's certificate has no trusted issuer. The notice
  // is published again because the last case left a stalling answer, which would otherwise blur
  // the cause.
  s.ca_file.clear();
  publish(notice);
  EXPECT_EQ(error_of(s), "Could not reach the update server");
}

TEST_F(Feed, RedirectsWithinHttpsAreFollowed) {
  const std::string notice = R"({"version":"1.9.1"})";
  publish(notice);
  // One redirect names a full address and the other only a path, so both forms must resolve, for
  // the notice and the signature alike.
  server_.set("/old/latest.json", {301, "", "Location: " + server_.url("/latest.json") + "\r\n"});
  server_.set("/old/latest.json.sig", {308, "", "Location: /latest.json.sig\r\n"});
  auto s = settings();
  s.feed_url = server_.url("/old/latest.json");
  auto checked = check_notice(s);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->result.latest_version, "1.9.1");
}

}  // namespace
