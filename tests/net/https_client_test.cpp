// The HTTPS client's policy against a loopback server with a certificate of
// its own: what it refuses, and that a refused file leaves nothing behind.
#include "net/https_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/https_server.hpp"
#include "support/test_support.hpp"
#include "util/hash.hpp"

namespace {

namespace fs = std::filesystem;
using net::FetchFailure;
using test_support::HttpsAnswer;

// GoogleTest builds a new fixture object for each test, so every test begins with its own server
// and its own temporary directory. Within one test both are shared, and server_.set replaces what
// a path answers.
class HttpsClient : public ::testing::Test {
 protected:
  net::HttpsRequest request() const {
    net::HttpsRequest r;
    // The server's certificate comes from the test authority, so a request must name that
    // authority's file to connect; the last row of the refusal table clears it to get Unreachable.
    // The 1000-byte cap is the number that the body sizes below are chosen around.
    r.ca_file = test_support::shared_test_certificates().ca_file.string();
    r.max_bytes = 1000;
    return r;
  }

  test_support::HttpsServer server_{test_support::shared_test_certificates()};
  test_support::TempDir dir_;
};

TEST_F(HttpsClient, RefusalsLeaveNothingOnDisk) {
  // At 600 bytes this stays under the cap, so a row that serves it fails for the reason it names
  // and not for its size.
  const std::string body(600, 'b');
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    const char* what;
    std::string url;
    HttpsAnswer answer;  // served at /file
    // Works on this row's copies of the request and the answer, so a change made for one row
    // doesn't reach the next.
    std::function<void(net::HttpsRequest&, HttpsAnswer&)> adjust;
    std::optional<std::string> sha256;
    FetchFailure kind;
    // What the error must say about having been answered. It is false for the redirect rows
    // although a 302 did come back, and true once a final status has arrived, even if the body
    // then stalls or breaks off.
    bool answered;
    bool timed = false;  // ends at a time limit, measured from the server's stall
  };
  // Sizes sit just around the cap: 1001 announced bytes are one too many. The 4000 unannounced
  // bytes must be refused by counting what arrives, because the rest is held back for ten minutes
  // and a client waiting for the end would not report TooLarge.
  const std::vector<Case> cases = {
      {"plain http", plain + "/file", {200, body}, {}, {}, FetchFailure::Refused, false},
      {"another scheme", "ftp://127.0.0.1/file", {200, body}, {}, {}, FetchFailure::Refused, false},
      {"redirect to http",
       server_.url("/file"),
       {302, "", "Location: " + plain + "/file\r\n"},
       {},
       {},
       FetchFailure::Refused,
       false},
      {"redirect loop",
       server_.url("/file"),
       {302, "", "Location: /file\r\n"},
       {},
       {},
       FetchFailure::Refused,
       false},
      {"announced length over the cap", server_.url("/file"), {200, std::string(1001, 'b')}, {}, {},
       FetchFailure::TooLarge, true},
      {"unannounced body over the cap, the rest held back",
       server_.url("/file"),
       {200, std::string(4000, 'b'), "", {}, std::chrono::minutes(10)},
       [](net::HttpsRequest&, HttpsAnswer& a) { a.announce_length = false; },
       {},
       FetchFailure::TooLarge,
       true},
      {"no answer in time", server_.url("/file"), {200, body, "", std::chrono::minutes(10)}, {}, {},
       FetchFailure::TimedOut, false, true},
      {"body stops coming in time", server_.url("/file"), {200, body, "", {}, std::chrono::minutes(10)}, {}, {},
       FetchFailure::TimedOut, true, true},
      {"wrong digest", server_.url("/file"), {200, body}, {}, std::string(64, 'a'), FetchFailure::DigestMismatch, true},
      {"error status", server_.url("/file"), {503, "busy"}, {}, {}, FetchFailure::HttpStatus, true},
      {"cut short",
       server_.url("/file"),
       {200, body},
       [](net::HttpsRequest&, HttpsAnswer& a) { a.cut_short = true; },
       {},
       FetchFailure::Broken,
       true},
      {"untrusted certificate",
       server_.url("/file"),
       {200, body},
       [](net::HttpsRequest& r, HttpsAnswer&) { r.ca_file.clear(); },
       {},
       FetchFailure::Unreachable,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net::HttpsRequest r = request();
    HttpsAnswer answer = c.answer;
    // Most rows leave this empty, and calling an empty std::function throws.
    if (c.adjust) c.adjust(r, answer);
    server_.set("/file", answer);
    // Generic because the two fetches return different types. An untimed row makes one call; a
    // timed row may be tried more than once, until its limit has run through the server's stall,
    // so a slow connection isn't mistaken for the stall under test.
    const auto fetch = [&](const auto& call) {
      if (!c.timed) return call(r);
      return test_support::with_limit_from_the_stall(
          std::chrono::milliseconds(300),
          [&](std::chrono::milliseconds limit) {
            // The call gets this same r, so the limit must be written before it runs.
            r.total_timeout = limit;
            return call(r);
          },
          [&](const test_support::TimedAttempt& a) { return server_.stalled_through(a); });
    };
    auto saved = fetch([&](const net::HttpsRequest& q) { return net::fetch_to_file(c.url, dir_ / "file.bin", q, c.sha256); });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, c.kind) << saved.error().message;
    EXPECT_EQ(saved.error().answered, c.answered) << saved.error().message;
    // Looks at the whole directory instead of asking for file.bin, so a partial download left
    // under another name fails too.
    EXPECT_TRUE(test_support::file_names(dir_.path()).empty());
    if (c.sha256) continue;  // a body in memory has no expected digest
    auto text = fetch([&](const net::HttpsRequest& q) { return net::fetch_text(c.url, q); });
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, c.kind) << text.error().message;
  }
}

TEST_F(HttpsClient, SavesWhatMatchesAndFollowsHttpsRedirects) {
  const std::string body = "model weights";
  server_.set("/file", {200, body});
  // The chain is /relative, then /moved, then /file: a Location holding only a path is resolved
  // against the current server, and a full https address is followed as it stands.
  server_.set("/moved", {301, "", "Location: " + server_.url("/file") + "\r\n"});
  server_.set("/relative", {308, "", "Location: /moved\r\n"});

  std::vector<std::uint64_t> progress;
  net::HttpsRequest r = request();
  r.headers = {"Accept: application/octet-stream"};
  r.on_progress = [&](std::uint64_t now, std::uint64_t) { progress.push_back(now); };
  auto saved = net::fetch_to_file(server_.url("/relative"), dir_ / "file.bin", r, util::sha256_hex(body));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->bytes, body.size());
  EXPECT_EQ(saved->sha256, util::sha256_hex(body));
  EXPECT_EQ(test_support::read_all(dir_ / "file.bin"), body);
  EXPECT_EQ(test_support::file_names(dir_.path()), std::vector<std::string>{"file.bin"});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), body.size());
  const auto heads = server_.request_heads();
  // One head per hop. The last belongs to /file, so finding Accept there shows that the caller's
  // headers survive both redirects.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_NE(heads.back().find("\r\nAccept: application/octet-stream\r\n"), std::string::npos) << heads.back();

  // A body exactly at the cap is whole; the digest's case does not matter.
  server_.set("/file", {200, std::string(1000, 'c')});
  std::string upper = util::sha256_hex(std::string(1000, 'c'));
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Writes over the file.bin saved above, so a successful download replaces an earlier file of
  // that name.
  ASSERT_TRUE(net::fetch_to_file(server_.url("/file"), dir_ / "file.bin", request(), upper));
  EXPECT_EQ(test_support::read_all(dir_ / "file.bin"), std::string(1000, 'c'));
  auto text = net::fetch_text(server_.url("/file"), request());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(1000, 'c'));

  // A refused download leaves an earlier file of that name as it was.
  server_.set("/file", {200, "tampered"});
  ASSERT_FALSE(net::fetch_to_file(server_.url("/file"), dir_ / "file.bin", request(), util::sha256_hex(body)));
  EXPECT_EQ(test_support::read_all(dir_ / "file.bin"), std::string(1000, 'c'));
  // The single name shows that the refused bytes were not left beside the kept file either.
  EXPECT_EQ(test_support::file_names(dir_.path()), std::vector<std::string>{"file.bin"});
}

}  // namespace
