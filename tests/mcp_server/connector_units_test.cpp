// The connector's decisions that need no server: the guard's classification,
// the pairing-code rules, rate limiting, notice texts, reply shapes and the
// trace log's safety on a shared temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "mcp_server/agent_identity.hpp"
#include "mcp_server/dispatcher.hpp"
#include "net/event_stream.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/notice_responder.hpp"
#include "mcp_server/access_guard.hpp"
#include "mcp_server/prompts.hpp"
#include "mcp_server/tool_results.hpp"
#include "mcp_server/trace_log.hpp"
#include "mcp_server/unread_chat.hpp"
#include "mcp_tools/catalogue.hpp"
#include "platform/credential_store.hpp"
#include "support/test_support.hpp"

namespace {

using net::HttpHeaders;
using mcp_server::pairing::GuardDecision;

// Builds the header set inside an expression, so a call to classify_request can take its fields
// inline; the fields are added in the order given.
HttpHeaders headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  HttpHeaders h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

TEST(AccessGuard, ClassifiesByOriginPeerAndHost) {
  // The list carries stray spaces and an upper-case scheme and host on purpose. The rows for
  // a.example and b.EXAMPLE pass only if entries are trimmed and compared without regard to case.
  test_support::ScopedEnv origins("VELMORANT_MCP_ALLOWED_ORIGINS", " https://a.example , HTTPS://B.example");
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool loopback, network;
    GuardDecision expected;
  };
  // The rows also fix the order of the checks. An unlisted Origin is refused even where the peer
  // is remote and network access is off, so the origin is judged before the network switch. A Host
  // that does not name this machine needs the code even from a loopback peer. A listed origin must
  // match whole: an added port 443 or a closing slash refuses it.
  const Case cases[] = {
      {{{"Host", "localhost:3001"}}, true, false, GuardDecision::Allow},
      {{{"Host", "LOCALHOST"}}, true, false, GuardDecision::Allow},
      {{{"Host", "app.localhost:1"}}, true, false, GuardDecision::Allow},
      {{{"Host", "127.0.0.1:3001"}}, true, false, GuardDecision::Allow},
      {{{"Host", "[::1]:3001"}}, true, false, GuardDecision::Allow},
      {{}, true, false, GuardDecision::Allow},
      {{{"Host", "evil.example"}}, true, false, GuardDecision::RequirePairingCode},
      {{{"Host", "192.168.1.5:3001"}}, true, true, GuardDecision::RequirePairingCode},
      {{{"Host", "localhost"}}, false, false, GuardDecision::NetworkAccessOff},
      {{{"Host", "localhost"}}, false, true, GuardDecision::RequirePairingCode},
      {{{"Origin", "https://a.example"}}, true, false, GuardDecision::Allow},
      {{{"Origin", "https://b.EXAMPLE"}}, true, false, GuardDecision::Allow},
      {{{"Origin", "https://a.example:443"}}, true, false, GuardDecision::RefuseOrigin},
      {{{"Origin", "https://a.example/"}}, true, false, GuardDecision::RefuseOrigin},
      {{{"Origin", "https://evil.example"}}, false, false, GuardDecision::RefuseOrigin},
      {{{"Origin", "https://a.example\x01"}}, true, false, GuardDecision::RefuseOrigin},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    for (const auto& [n, v] : c.fields) h.add(n, v);
    EXPECT_EQ(mcp_server::pairing::classify_request(h, c.loopback, c.network), c.expected)
        << (c.fields.empty() ? "(no headers)" : c.fields[0].second);
  }
  // The origin allowed a moment ago is refused once the variable is gone, so the list must not be
  // kept from an earlier call. This guard goes out of scope before the outer one, which undoes the
  // two settings in the right order.
  test_support::ScopedEnv unset("VELMORANT_MCP_ALLOWED_ORIGINS", std::nullopt);
  EXPECT_EQ(mcp_server::pairing::classify_request(headers({{"Origin", "https://a.example"}}), true, false),
            GuardDecision::RefuseOrigin);
  // An IPv4 address written in mapped IPv6 form does not count as loopback, while the whole 127
  // block does. A peer whose address is unknown is treated as remote.
  EXPECT_FALSE(net::is_loopback_ip("::ffff:127.0.0.1"));
  EXPECT_TRUE(net::is_loopback_ip("127.8.9.10"));
  EXPECT_FALSE(net::peer_is_loopback(std::nullopt));
}

TEST(AccessGuard, PairingCodeFromHeaderOrQueryWithRateLimit) {
  test_support::TempDir dir;
  test_support::ScopedEnv file("VELMORANT_PAIRING_CODE_FILE", (dir / "code").string());
  test_support::write_all(dir / "code", "0123456789abcdef\n");
  // The code is cached for the whole process, so without this a code loaded by an earlier test
  // would be compared instead of the one in the file.
  mcp_server::pairing::reset_pairing_code_cache();
  // The switch is global. The peers below are not loopback, so with it off they would be turned
  // away before their code was looked at. It is set back at the end of the test.
  mcp_server::NETWORK_ACCESS_ALLOWED.store(true);

  // Reduces the guard's verdict to one number. A pass carries no refusal to read a status from, so
  // 200 stands for it here; otherwise the status is that of the guard's own response.
  auto decide = [](const std::string& ip, std::optional<std::string> query, HttpHeaders h) {
    net::RequestHead head;
    head.method = "POST";
    head.path = "/mcp";
    head.query = std::move(query);
    head.headers = std::move(h);
    head.peer_ip = ip;
    auto v = mcp_server::pairing::access_guard(head);
    return v.kind == mcp_server::pairing::GuardVerdict::Kind::Pass ? 200 : static_cast<int>(v.response.status);
  };
  struct Case {
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> fields;
    int expected;
  };
  // The header's name and the code's letters match in either case. In a query the first
  // pairing_code counts, so the later x does no harm. A header that is present decides alone: the
  // empty one fails although the query holds the right code.
  const Case cases[] = {
      {std::nullopt, {{"X-Velmorant-Pairing-Code", "0123456789abcdef"}}, 200},
      {std::nullopt, {{"x-velmorant-pairing-code", "0123456789ABCDEF"}}, 200},
      {"pairing_code=0123456789abcdef", {}, 200},
      {"a=1&pairing_code=0123456789abcdef&pairing_code=x", {}, 200},
      {"pairing_code", {}, 401},
      {"pairing_code=0123456789abcdef%20", {}, 401},
      {"pairing_code=0123456789abcdef", {{"X-Velmorant-Pairing-Code", ""}}, 401},
      {std::nullopt, {{"X-Velmorant-Pairing-Code", std::string(257, 'a')}}, 401},
  };
  int n = 0;
  for (const auto& c : cases) {
    HttpHeaders h;
    for (const auto& [k, v] : c.fields) h.add(k, v);
    EXPECT_EQ(decide("192.168.7." + std::to_string(++n), c.query, h), c.expected) << n;
  }
  // The file's code is used without its line break.
  EXPECT_EQ(mcp_server::pairing::load_or_create_pairing_code(), "0123456789abcdef");

  // Ten wrong codes get 401; the eleventh try in the window gets 429 even with the right code.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(decide("10.9.9.9", "pairing_code=wrong", {}), 401);
  // The limit outranks the code: this address has used up its ten failures, so a correct code is
  // refused with 429 rather than let through.
  EXPECT_EQ(decide("10.9.9.9", "pairing_code=0123456789abcdef", {}), 429);

  // Regenerating must change the cached code and the file together. No cache reset follows, yet
  // the old code fails and the new one passes.
  auto regenerated = mcp_server::pairing::regenerate_pairing_code();
  EXPECT_NE(regenerated, "0123456789abcdef");
  EXPECT_EQ(test_support::read_all(dir / "code"), regenerated);
  EXPECT_EQ(decide("192.168.7.100", "pairing_code=0123456789abcdef", {}), 401);
  EXPECT_EQ(decide("192.168.7.101", "pairing_code=" + regenerated, {}), 200);
  mcp_server::NETWORK_ACCESS_ALLOWED.store(false);
}

TEST(AccessGuard, FailureWindowIsFixedAndTheMapBounded) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock is a lambda that reads the local variable by reference, so moving now forward ages
  // the window without any waiting.
  mcp_server::pairing::PairingFailures failures([&] { return now; });
  for (int i = 0; i < 10; ++i) failures.record_failed_attempt("1.1.1.1");
  EXPECT_TRUE(failures.is_rate_limited("1.1.1.1"));
  // The window runs from its first failure and includes its end: at exactly 60 seconds the address
  // is still limited, one millisecond later it is not.
  now += std::chrono::seconds(60);
  EXPECT_TRUE(failures.is_rate_limited("1.1.1.1"));  // 60.000 s is still inside
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(failures.is_rate_limited("1.1.1.1"));
  failures.record_failed_attempt("1.1.1.1");  // opens a new window with one failure
  EXPECT_FALSE(failures.is_rate_limited("1.1.1.1"));

  for (int i = 0; failures.tracked() < 10'000; ++i) failures.record_failed_attempt("10.0." + std::to_string(i));
  failures.record_failed_attempt("1.1.1.1");  // tracked already: no pruning
  EXPECT_EQ(failures.tracked(), 10'000u);
  // A new key at the cap forces pruning. The clock has not moved since the entries were made, so
  // none has expired and only the new address is left.
  failures.record_failed_attempt("8.8.8.8");  // all within their windows: the map is emptied
  EXPECT_EQ(failures.tracked(), 1u);
}

// A credential store whose reads fail the way a locked keyring does.
class LockedStore : public platform::CredentialStore {
 public:
  // An error is not the same as a success holding nullopt, which means that nothing is stored.
  // Only the latter may lead to a new code being saved.
  std::expected<std::optional<std::string>, std::string> get(std::string_view) override {
    return std::unexpected(std::string("keyring is locked"));
  }
  std::expected<std::string, std::string> create(std::string_view, std::string_view s) override {
    writes++;
    return std::string(s);
  }
  std::expected<void, std::string> set(std::string_view, std::string_view) override {
    writes++;
    return {};
  }
  // Counts calls to create and to set alike, so a write by either route shows up in the test.
  int writes = 0;
};

// Runs the same load through three kinds of storage in turn: a store that cannot be read, a store
// backed by a file, and a plain code file named by the environment. The cache is reset before each
// load that has to reach the storage.
TEST(PairingCode, StorageFailuresNeverReplaceAStoredCode) {
  test_support::ScopedEnv no_file("VELMORANT_PAIRING_CODE_FILE", std::nullopt);
  auto locked = std::make_shared<LockedStore>();
  platform::set_credential_store(locked);
  mcp_server::pairing::reset_pairing_code_cache();
  // With the store unreadable a usable code still comes back, 16 lower-case hexadecimal digits,
  // but it is not written. Saving it could overwrite a stored code that is merely out of reach for
  // now.
  const std::string code = mcp_server::pairing::load_or_create_pairing_code();
  EXPECT_EQ(code.size(), 16u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(locked->writes, 0);

  test_support::TempDir dir;
  // The store starts out empty, so the first load makes a code and saves it. After the cache is
  // reset, an equal code can only have come from the store.
  platform::set_credential_store(platform::make_file_credential_store(dir / "credentials"));
  mcp_server::pairing::reset_pairing_code_cache();
  const std::string created = mcp_server::pairing::load_or_create_pairing_code();
  mcp_server::pairing::reset_pairing_code_cache();
  EXPECT_EQ(mcp_server::pairing::load_or_create_pairing_code(), created);
  // The store is global, so the one made over this test's folder is taken out again before the
  // folder's object goes out of scope.
  platform::set_credential_store(nullptr);

  // A missing code file is made 0600 with its folders; a blank one is replaced.
  const auto path = dir / "nested" / "deeper" / "code";
  test_support::ScopedEnv file("VELMORANT_PAIRING_CODE_FILE", path.string());
  mcp_server::pairing::reset_pairing_code_cache();
  const std::string from_file = mcp_server::pairing::load_or_create_pairing_code();
  EXPECT_EQ(test_support::read_all(path), from_file);
  struct stat st{};
  // An ASSERT, because after a failed stat the mode checked next would just be the zero from the
  // initialiser.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file holding only white space must not give an empty code, since any request with an empty
  // code could then match it. The load has to return something and also replace the file's
  // content.
  test_support::write_all(path, "  \n");
  mcp_server::pairing::reset_pairing_code_cache();
  EXPECT_NE(mcp_server::pairing::load_or_create_pairing_code(), "");
  EXPECT_NE(test_support::read_all(path), "  \n");
}

TEST(TraceLog, CapsByCharactersRotatesAndRefusesForeignFiles) {
  test_support::TempDir dir;
  // The log's path follows TMPDIR, so this keeps the test's lines in its own folder and away from
  // a log in real use.
  test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
  EXPECT_EQ(mcp_server::cap_trace_text(std::string(4000, 'a')), std::string(4000, 'a'));
  std::string multi;
  // The letter takes two bytes in UTF-8, so 4001 characters are 8002 bytes. The cut after 4000
  // characters falls at byte 8000, and the note counts 4001 characters, not bytes.
  for (int i = 0; i < 4001; ++i) multi += "é";
  EXPECT_EQ(mcp_server::cap_trace_text(multi),
            multi.substr(0, 8000) + "... [truncated — 4001 chars total, log cap is 4000]");

  const auto log = dir / "velmorant_mcp_debug.log";
  mcp_server::append_debug_log("line one\nstill one");
  // Appending only hands the line to the log's own thread. Without the flush the file could be
  // read before the line is in it.
  mcp_server::flush_debug_log();
  std::string content = test_support::read_all(log);
  EXPECT_TRUE(content.starts_with("[")) << content;
  EXPECT_TRUE(content.ends_with("] line one\nstill one\n")) << content;
  struct stat st{};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  test_support::write_all(dir / "velmorant_mcp_debug.log.old", "previous");
  // Stretches the log to one byte over 10 MiB (10,485,760 + 1) without writing that much. The next
  // append then moves it to the .old name, replacing what was there, and starts a new file. The
  // old file's size, unchanged afterwards, shows that the new line did not go into it.
  ASSERT_EQ(truncate(log.c_str(), 10'485'761), 0);
  mcp_server::append_debug_log("fresh");
  mcp_server::flush_debug_log();
  EXPECT_EQ(std::filesystem::file_size(dir / "velmorant_mcp_debug.log.old"), 10'485'761u);
  EXPECT_TRUE(test_support::read_all(log).ends_with("] fresh\n"));

  // A link planted at the log's name is never written through.
  std::filesystem::remove(log);
  const auto target = dir / "victim";
  test_support::write_all(target, "keep");
  std::filesystem::create_symlink(target, log);
  // Only the link's target is checked; where the line itself ends up is left open here.
  mcp_server::append_debug_log("secret reply");
  mcp_server::flush_debug_log();
  EXPECT_EQ(test_support::read_all(target), "keep");
}

// The log stays open between lines; whatever happens to its name, the next
// line goes to a file at the name again.
TEST(TraceLog, FollowsItsNameWhenTheOpenFileIsRemovedMovedOrReplaced) {
  test_support::TempDir dir;
  test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
  const auto log = dir / "velmorant_mcp_debug.log";
  const auto moved = dir / "moved.log";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"removed", [&] { std::filesystem::remove(log); }},
      {"moved away", [&] { std::filesystem::rename(log, moved); }},
      {"replaced by another file", [&] {
         test_support::write_all(dir / "other", "other\n");
         std::filesystem::rename(dir / "other", log);
       }},
  };
  for (const auto& c : cases) {
    // Clears what the last round left, so that the search for "before" further down sees only this
    // round's file. Removing a name that does not exist is not an error.
    std::filesystem::remove(log);
    mcp_server::append_debug_log("before");
  mcp_server::flush_debug_log();
    ASSERT_TRUE(test_support::read_all(log).ends_with("] before\n")) << c.what;
    c.change();
    mcp_server::append_debug_log("after");
  mcp_server::flush_debug_log();
    const std::string now = test_support::read_all(log);
    EXPECT_TRUE(now.ends_with("] after\n")) << c.what << ": " << now;
    // The earlier line must be absent, which shows that the name now leads to another file and not
    // to the one that was open.
    EXPECT_EQ(now.find("before"), std::string::npos) << c.what << ": " << now;
    std::error_code ec;
    // Only the "moved away" case makes this file. A log that went on writing through its open
    // handle would put "after" in here.
    if (std::filesystem::exists(moved)) {
      EXPECT_EQ(test_support::read_all(moved).find("after"), std::string::npos);
    }
    // The error_code overload does not throw, so a failure to clean up cannot end the test early.
    std::filesystem::remove(moved, ec);
  }
  // Another temporary folder is another log.
  test_support::TempDir other;
  {
    // TMPDIR changes while a log is already open, so its value has to be looked at again for later
    // lines and not just at the first one. The flush stays inside the block, before the variable
    // changes back.
    test_support::ScopedEnv moved_tmp("TMPDIR", other.path().string());
    mcp_server::append_debug_log("elsewhere");
  mcp_server::flush_debug_log();
  }
  EXPECT_TRUE(test_support::read_all(other / "velmorant_mcp_debug.log").ends_with("] elsewhere\n"));
  EXPECT_EQ(test_support::read_all(log).find("elsewhere"), std::string::npos);
}

// Lines are written by the log's own thread: none is lost, each caller's keep
// their order, and a flush returns once all appended before it are in.
TEST(TraceLog, LinesFromManyThreadsAllArriveInTheirOrder) {
  test_support::TempDir dir;
  test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) mcp_server::append_debug_log("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  // The joins must come before the flush, which covers only lines appended before it was called.
  for (auto& thread : threads) thread.join();
  mcp_server::flush_debug_log();
  std::istringstream in(test_support::read_all(dir / "velmorant_mcp_debug.log"));
  // For each thread, the number its next line must carry. Lines of different threads may mix
  // freely; only the order within one thread is checked.
  std::vector<int> next(kThreads, 0);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("] t");
    ASSERT_NE(at, std::string::npos) << line;
    const int t = std::stoi(line.substr(at + 3));
    ASSERT_EQ(line.substr(line.find(" line ") + 6), std::to_string(next[static_cast<std::size_t>(t)]++)) << line;
  }
  // The loop alone would miss lines lost at the end of a thread's run. Here each of the six
  // counters must have reached 300, which makes 1800 lines in all.
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(Notices, TruncationDescriptionsAndTitles) {
  const std::string sixty(60, 'n');
  EXPECT_EQ(mcp_server::truncate_for_notice(sixty), sixty);
  EXPECT_EQ(mcp_server::truncate_for_notice(sixty + "x"), sixty + "…");
  // Control characters are dropped before the length is measured: 62 characters come down to 60,
  // which fit without an ellipsis.
  EXPECT_EQ(mcp_server::truncate_for_notice(std::string(30, 'a') + "\n\t" + std::string(30, 'b')),
            std::string(30, 'a') + std::string(30, 'b'));
  EXPECT_EQ(mcp_server::access_request_description("fact_domain", ""), "access to fact domains");
  EXPECT_EQ(mcp_server::access_request_description("fact_domain", "health"), "the 'health' fact domain");
  EXPECT_EQ(mcp_server::access_request_description("scope", "communication"),
            "communication access (search, facts, tasks)");
  EXPECT_EQ(mcp_server::access_request_description("scope", "full_rw"), "full read/write access");
  EXPECT_EQ(mcp_server::access_request_description("scope", "odd"), "'odd' access");
  EXPECT_EQ(mcp_server::notification_title_text(0), "Velmorant Rozor");
  EXPECT_EQ(mcp_server::notification_title_text(1), "Velmorant Rozor — 1 access request waiting");
  EXPECT_EQ(mcp_server::notification_title_text(3), "Velmorant Rozor — 3 access requests waiting");
  EXPECT_EQ(mcp_server::tool_scope_tier("search_memory"), "communication");
  EXPECT_EQ(mcp_server::tool_scope_tier("update_profile"), "profile");
  // A tool with no known tier falls to the widest one, so a missing entry asks for more access
  // rather than less.
  EXPECT_EQ(mcp_server::tool_scope_tier("no_such_tool"), "full_rw");
  EXPECT_EQ(mcp_server::tool_scope_tier(""), "full_rw");
}

TEST(AccessRequestNotice, TheTrayTooltipFollowsThePendingCount) {
  mcp_server::McpServerState state;
  std::vector<std::string> titles;
  // The hook is global and holds a reference to titles, so it has to be reset before this test
  // returns.
  mcp_server::tray_tooltip_hook.set([&titles](const std::string& text) { titles.push_back(text); });
  mcp_server::notify_access_request(state, 2, std::nullopt);
  mcp_server::notify_access_request(state, 0, std::nullopt);
  mcp_server::tray_tooltip_hook.reset();
  EXPECT_EQ(titles, (std::vector<std::string>{"Velmorant Rozor — 2 access requests waiting", "Velmorant Rozor"}));
}

TEST(NoticeResponder, AnswersWhyTheVaultIsUnavailable) {
  using mcp_server::notice::handle_notice_rpc;
  auto off = mcp_server::connector_off_reason();
  auto r = handle_notice_rpc(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18"}})", off);
  EXPECT_EQ(r.status, 200u);
  auto body = util::parse_json(r.body).value();
  EXPECT_EQ(body["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(body["id"], "a");
  EXPECT_EQ(body["result"]["instructions"], mcp_server::notice_text(off));
  // A client that names no protocol version gets 2025-03-26, while a version named in the request
  // above came back as it was sent. The request also lacks the jsonrpc field and is answered all
  // the same.
  EXPECT_EQ(util::parse_json(handle_notice_rpc(R"({"id":1,"method":"initialize"})", off).body).value()["result"]["protocolVersion"],
            "2025-03-26");

  auto call = util::parse_json(handle_notice_rpc(R"({"id":2,"method":"tools/call","params":{"name":"other"}})", off).body).value();
  EXPECT_EQ(call["result"]["isError"], true);
  // A notification is acknowledged with 202 even though this one carries an id, and that id is an
  // object.
  EXPECT_EQ(handle_notice_rpc(R"({"id":{"x":1},"method":"notifications/initialized"})", off).status, 202u);

  // A body of 70,000 spaces holds no JSON request, so the answer falls back to a plain HTTP
  // status. For the connector being off that is 503 with a time to try again; for network access
  // being off it is 403 without one, as waiting would not change the setting.
  auto err = handle_notice_rpc(std::string(70'000, ' '), off);
  EXPECT_EQ(err.status, 503u);
  EXPECT_EQ(err.header("retry-after").value_or(""), "300");
  auto net = handle_notice_rpc("", mcp_server::network_access_off_reason());
  EXPECT_EQ(net.status, 403u);
  EXPECT_FALSE(net.header("retry-after").has_value());
  EXPECT_EQ(util::dump_json(util::parse_json(net.body).value()["error"]["data"]["reason"]), "\"network_access_off\"");
}

TEST(ToolReplies, EnvelopesPagingAndNormalisation) {
  util::Json structured = util::parse_json(R"({"a":1,"b":[true,null]})").value();
  EXPECT_EQ(
      util::dump_json(mcp_server::render_tool_reply(7, mcp_server::tool_success(structured))),
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{\"a\":1,\"b\":[true,null]}"}],"structuredContent":{"a":1,"b":[true,null]}},"id":7})");
  // The two-argument form keeps the shown text and the error field apart, so an empty error stays
  // empty. The one-argument form further down puts the same string in both.
  EXPECT_EQ(
      util::dump_json(mcp_server::render_tool_reply(nullptr, mcp_server::tool_error_response("T", ""))),
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"T"}],"isError":true,"structuredContent":{"status":"error","error":""}},"id":null})");

  struct Page {
    std::uint64_t total, returned, offset;
    const char* expected;
  };
  // A further page exists when offset plus returned is below the total. For 45 items, 20 + 20 = 40
  // leaves more, and 40 is the next offset. For 40 items the same page is the last. An offset past
  // the end, 50 of 30, also reports nothing more.
  for (const auto& p : {Page{0, 0, 0, R"("truncated":false,"next_offset":null)"},
                        Page{30, 0, 50, R"("truncated":false,"next_offset":null)"},
                        Page{45, 20, 20, R"("truncated":true,"next_offset":40)"},
                        Page{40, 20, 20, R"("truncated":false,"next_offset":null)"}}) {
    auto out = util::dump_json(mcp_server::pagination_json(util::Json::object(), p.total, p.returned, p.offset, 20));
    EXPECT_NE(out.find(p.expected), std::string::npos) << out;
  }
  util::Json has_total = util::parse_json(R"({"total":1,"x":2})").value();
  // An existing total is overwritten where it stands, so the object's keys keep their order.
  EXPECT_TRUE(util::dump_json(mcp_server::pagination_json(has_total, 9, 1, 0, 1)).starts_with(R"({"total":9,"x":2,)"));

  // A tool error and a refused call.
  EXPECT_EQ(
      util::dump_json(mcp_server::render_tool_reply(3, mcp_server::tool_error("Error: boom"))),
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"Error: boom"}],"isError":true,"structuredContent":{"status":"error","error":"Error: boom"}},"id":3})");
  EXPECT_EQ(util::dump_json(mcp_server::render_tool_reply(3, mcp_server::protocol_error(-32602, "Missing 'x'"))),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Missing 'x'"},"id":3})");

  // Paths in the structured result of listed tools take the canonical form,
  // and a text that is the JSON of the result follows it (an indented one is
  // kept only while nothing changed).
  util::Json body = util::parse_json(R"({"path":"/vault/./a//b.md","location":"/x/../y","rel":{"source":"notes/a.md"}})").value();
  // The first path loses its "." part and its doubled slash. A path with ".." and a relative path
  // stay as they are. Once anything has changed, the text is written anew in compact form, even
  // for the indented reply.
  for (auto make : {mcp_server::tool_success, mcp_server::tool_indented_success}) {
    auto reply = make(body);
    mcp_server::rewrite_result_paths("fetch_document", reply);
    auto out = mcp_server::render_tool_reply(1, reply);
    EXPECT_EQ(out["result"]["structuredContent"]["path"], "/vault/a/b.md");
    EXPECT_EQ(out["result"]["structuredContent"]["location"], "/x/../y");
    EXPECT_EQ(out["result"]["structuredContent"]["rel"]["source"], "notes/a.md");
    EXPECT_EQ(out["result"]["content"][0]["text"], util::dump_json(out["result"]["structuredContent"]));
    auto kept = make(body);
    const auto before = util::dump_json(mcp_server::render_tool_reply(1, kept));
    // Here get_facts stands for a tool outside the list: the same body keeps its paths, and the
    // whole reply stays equal to the one before.
    mcp_server::rewrite_result_paths("get_facts", kept);
    EXPECT_EQ(util::dump_json(mcp_server::render_tool_reply(1, kept)), before);
  }
  util::Json canonical = util::parse_json(R"({"path":"/vault/a.md"})").value();
  auto indented = mcp_server::tool_indented_success(canonical);
  // The path is canonical already, so nothing changes and the text keeps its indentation of two
  // spaces.
  mcp_server::rewrite_result_paths("fetch_document", indented);
  EXPECT_EQ(mcp_server::render_tool_reply(1, indented)["result"]["content"][0]["text"], util::dump_json(canonical, 2));
}

TEST(Catalogue, HoldsEveryToolInOrderAndOffersOnlyBuiltOnes) {
  auto tools = mcp_tools::tools_list();
  ASSERT_EQ(tools.size(), 55u);
  EXPECT_EQ(tools.front()["name"], "search_memory");
  EXPECT_EQ(tools.back()["name"], "find_duplicate_files");
  for (const auto& t : tools) {
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    // Iteration gives the keys in the order they are held, so this checks their order as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "outputSchema"})) << t["name"];
    EXPECT_EQ(t["outputSchema"]["type"], "object");
  }
  // The index is a position in the catalogue. A tool added or moved ahead of it shifts this entry,
  // and the one at 48 below, so the numbers must be adjusted along with the list.
  EXPECT_EQ(util::dump_json(tools[19]["inputSchema"]), R"({"type":"object","properties":{}})");  // get_index_status
  EXPECT_EQ(util::dump_json(tools[48]["outputSchema"]["properties"]["reason"]["enum"]),
            R"(["already_claimed","version_conflict",null])");
  // The compiled text is the document in the source tree.
  EXPECT_EQ(std::string(mcp_tools::tools_list_text()),
            test_support::read_all(std::filesystem::path(VELMORANT_SOURCE_DIR) / "src/mcp_tools/mcp_tools_list.json"));

  // The predicate decides which tools are offered, so the response holds only those that have a
  // handler, while the list above holds them all.
  auto reply = mcp_tools::tools_list_response(5, [](std::string_view n) { return mcp_server::has_tool_handler(n); });
  std::vector<std::string> offered;
  for (const auto& t : reply["result"]["tools"]) offered.push_back(t["name"]);
  for (const auto& name : offered) EXPECT_TRUE(mcp_server::has_tool_handler(name)) << name;
  EXPECT_NE(std::find(offered.begin(), offered.end(), "get_sync_status"), offered.end());

  // The handler table has one row per catalogued tool, under the same names,
  // so a tool added to one and misspelt in the other shows here.
  std::vector<std::string> catalogued, tabled;
  for (const auto& t : tools) catalogued.push_back(t["name"]);
  for (const auto& entry : mcp_server::tool_table()) tabled.emplace_back(entry.name);
  // Sorting makes the two lists comparable whatever order the table keeps; a missing, extra or
  // doubled name still fails.
  std::sort(catalogued.begin(), catalogued.end());
  std::sort(tabled.begin(), tabled.end());
  EXPECT_EQ(tabled, catalogued);
}

TEST(Prompts, BuildersChooseTypeDomainAndFileName) {
  auto doc = mcp_server::build_fact_document_prompt(std::string("Cover-Letter"), std::string("Career"),
                                                    std::string("Acme Corp"));
  EXPECT_TRUE(doc.starts_with("Write my cover_letter for 'Acme Corp' using ONLY my confirmed facts from Velmorant's "
                              "'career' domain."));
  EXPECT_NE(doc.find("filename 'applications/acme_corp/cover_letter.md'"), std::string::npos);
  // An unknown document type falls back to resume. The second one has two spaces between its words
  // and is not taken for cover_letter.
  for (const char* fallback : {"cv", "cover  letter"})
    EXPECT_TRUE(mcp_server::build_fact_document_prompt(std::string(fallback), std::nullopt, std::nullopt)
                    .starts_with("Write my resume using"));
  EXPECT_NE(mcp_server::build_fact_document_prompt(std::nullopt, std::nullopt, std::nullopt)
                .find("'applications/resume.md'"),
            std::string::npos);
  // The domain "a b" is not accepted and becomes career. The third argument has 62 characters: 39
  // x, a space, yz and 20 q. The prompt keeps only the 39 x, so the name is cut short and no space
  // is left before the closing quote.
  auto cut = mcp_server::build_fact_document_prompt(std::nullopt, std::string("a b"), std::string(39, 'x') + " yz" + std::string(20, 'q'));
  EXPECT_NE(cut.find("for '" + std::string(39, 'x') + "' using"), std::string::npos);
  EXPECT_NE(cut.find("'career' domain"), std::string::npos);

  auto seed = mcp_server::seed_facts_guidance(std::string(" Health "));
  EXPECT_TRUE(seed.starts_with("Help me seed my Velmorant 'Facts' store for the 'health' domain."));
  EXPECT_NE(seed.find("if you get 'Access denied' for 'health'"), std::string::npos);
  EXPECT_NE(seed.find("This domain can be sensitive"), std::string::npos);
  EXPECT_NE(seed.find("sources: [{ file: <path exactly as listed>"), std::string::npos);
  EXPECT_NE(mcp_server::seed_facts_guidance(std::nullopt).find("For career, use kinds"), std::string::npos);
  EXPECT_EQ(mcp_server::prompt_catalogue().size(), 6u);
  EXPECT_FALSE(mcp_server::prompt_text(std::nullopt, "Graph_Maintenance"));
}


}  // namespace

namespace {

// Clients that open streams or sessions without end, or never read, cannot
// grow the connector's memory without bound.
TEST(SessionBounds, StreamsQueuesAndIdMapsAreCapped) {
  mcp_server::BoundedMap ids(3);
  for (const char* k : {"a", "b", "c", "d"}) ids.put(k, k);
  EXPECT_FALSE(ids.contains("a"));  // the oldest goes first
  EXPECT_TRUE(ids.contains("d"));
  ids.put("b", "changed");  // replacing keeps the size
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.get("b"), "changed");

  auto channel = std::make_shared<net::EventChannel>();
  // Nothing reads from this channel, so the queue fills to its limit. One more event is refused
  // and ends the stream at once, with the earlier events still unread.
  for (std::size_t i = 0; i < net::EventChannel::kMaxQueuedEvents; ++i)
    ASSERT_TRUE(channel->send({"message", "x"}));
  EXPECT_FALSE(channel->send({"message", "one too many"}));  // the stream is dropped
  EXPECT_TRUE(channel->finished());

  mcp_server::SseSessions sessions;
  std::vector<std::shared_ptr<net::EventChannel>> channels;
  // Runs to the limit inclusive, one stream too many. The vector keeps its own hold on the
  // channels, so their state can be checked after the session table has let go of them.
  for (std::size_t i = 0; i <= mcp_server::SseSessions::kMaxStreams; ++i) {
    channels.push_back(std::make_shared<net::EventChannel>());
    sessions.insert("s" + std::to_string(i), std::make_shared<net::EventSender>(channels.back()));
  }
  EXPECT_EQ(sessions.size(), mcp_server::SseSessions::kMaxStreams);
  EXPECT_TRUE(channels.front()->finished());  // the stream idle longest was closed
  EXPECT_FALSE(channels.back()->finished());

  // Replacing a key ends the earlier stream once it has drained.
  auto replacement = std::make_shared<net::EventChannel>();
  // An event is left waiting in the old stream, so replacing its key must not end it yet: it
  // counts as finished only after that event has been popped.
  channels[5]->send({"message", "queued"});
  sessions.insert("s5", std::make_shared<net::EventSender>(replacement));
  EXPECT_FALSE(channels[5]->finished());
  EXPECT_TRUE(channels[5]->pop().has_value());
  EXPECT_TRUE(channels[5]->finished());
  // A line break inside the data would end the field, so each line of it gets its own data prefix,
  // and an empty line closes the event.
  EXPECT_EQ(net::sse_frame({"message", "a\nb"}), "event: message\ndata: a\ndata: b\n\n");
}


TEST(UnreadChatNotice, PlacedByTheReplysShape) {
  using util::Json;
  struct Case {
    const char* name;
    mcp_server::ToolReply reply;
    const char* expected;  // the rendered result afterwards, compact
  };
  // An object result takes the notice as an extra key, and a text that mirrors the object is
  // written anew to include it, compactly even if it was indented. Prose gets the notice after a
  // blank line as well. An array has no place for a key, so there only the text carries it and
  // keeps its layout.
  const Case cases[] = {
      {"mirrored object", mcp_server::tool_success(Json{{"a", 1}}),
       R"({"content":[{"type":"text","text":"{\"a\":1,\"velmorant_unread_chat\":\"N\"}"}],"structuredContent":{"a":1,"velmorant_unread_chat":"N"}})"},
      {"indented mirror", mcp_server::tool_indented_success(Json{{"a", 1}}),
       R"({"content":[{"type":"text","text":"{\"a\":1,\"velmorant_unread_chat\":\"N\"}"}],"structuredContent":{"a":1,"velmorant_unread_chat":"N"}})"},
      {"prose with object", mcp_server::tool_result("Done", Json{{"a", 1}}),
       R"({"content":[{"type":"text","text":"Done\n\nN"}],"structuredContent":{"a":1,"velmorant_unread_chat":"N"}})"},
      {"array result", mcp_server::tool_success(Json::array({1})),
       R"({"content":[{"type":"text","text":"[1]\n\nN"}],"structuredContent":[1]})"},
      {"indented array", mcp_server::tool_indented_success(Json::array({1})),
       R"({"content":[{"type":"text","text":"[\n  1\n]\n\nN"}],"structuredContent":[1]})"},
  };
  // Copies each case, because attaching the notice changes the reply and the table is const.
  for (auto c : cases) {
    mcp_server::attach_unread_chat(c.reply, "N");
    EXPECT_EQ(util::dump_json(mcp_server::render_tool_reply(nullptr, c.reply)["result"]), c.expected) << c.name;
  }
}

TEST(UnreadChatNotice, BodiesAreCutByCharacters) {
  std::string accents;
  // Each accented letter is two bytes, so 501 of them make 1002 bytes. The cut after 500
  // characters leaves the 1000 bytes expected below.
  for (int i = 0; i < 501; ++i) accents += "\xC3\xA9";
  // The first body is exactly at the limit of 500 and must stay whole. The second message has no
  // sender and no time, which the notice shows as a question mark and as nothing.
  const std::vector<util::Json> messages = {
      {{"id", "m1"}, {"from", "a"}, {"body", std::string(500, 'x')}, {"created_at", "t"}},
      {{"id", "m2"}, {"body", accents}},
  };
  const std::string notice = mcp_server::unread_chat_notice_text(messages);
  // The line break right after the body is part of the search, so a cut mark added to a body of
  // exactly 500 characters would fail it.
  EXPECT_NE(notice.find("\n- id=m1 from a at t: " + std::string(500, 'x') + "\n"), std::string::npos);
  EXPECT_TRUE(notice.ends_with("\n- id=m2 from ? at : " + accents.substr(0, 1000) +
                               "\xE2\x80\xA6 (cut; read_messages has the rest)"));
}

}  // namespace
