// The real connector on a loopback port with a real encrypted database:
// sessions over both transports, the dispatcher's replies, scope refusals and
// access requests, search, the guard, and the notice server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "connector_fixture.hpp"
#include "db/agents/access_scopes.hpp"
#include "db/agents/agent_tokens.hpp"
#include "http_client.hpp"
#include "mcp_server/trace_log.hpp"
#include "mcp_server/notice_responder.hpp"
#include "mcp_server/server.hpp"
#include "mcp_server/state.hpp"
#include "platform/current_paths.hpp"
#include "support/db_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/test_support.hpp"

namespace {

using mcp_test::request;

using test_support::free_port;

using Connector = mcp_test::ConnectorTest;

// Runs initialize over a table of params, then uses the session id it returns to open a stream and
// receive a broadcast on it.
TEST_F(Connector, InitializeEchoesKnownVersionsAndOpensSessions) {
  struct Case {
    std::string params;
    std::string expected;
  };
  // The first four are known versions and are echoed. A date one day past the last known one, a
  // number in place of a string, and null params all get 2025-03-26 instead of an error.
  const Case cases[] = {{R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
                        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
                        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
                        {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
                        {R"({"protocolVersion":"2025-11-26"})", "2025-03-26"},
                        {R"({"protocolVersion":20250618})", "2025-03-26"},
                        {"null", "2025-03-26"}};
  for (const auto& c : cases) {
    auto r = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}");
    ASSERT_EQ(r.status, 200);
    auto body = util::parse_json(r.body).value();
    EXPECT_EQ(body["result"]["protocolVersion"], c.expected) << c.params;
    EXPECT_EQ(r.header("mcp-session-id").size(), 36u);
  }
  auto r = rpc(R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"clientInfo":{"name":"Tester"}}})");
  // The body is compared as text, so the order of the keys counts too. The prefix stops just
  // inside the instructions, and the suffix check below shows that a string id comes back as a
  // string.
  EXPECT_TRUE(r.body.starts_with(R"({"jsonrpc":"2.0","result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{},"resources":{},"prompts":{}},"serverInfo":{"name":"Velmorant Rozor","version":"1.8.1"},"instructions":"This vault)"))
      << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"id":"x"})"));

  // The session id opens a GET /mcp stream; a made-up one is refused.
  mcp_test::EventStream stream(port_, "/mcp", {{"Mcp-Session-Id", r.header("mcp-session-id")}});
  EXPECT_EQ(stream.status(), 200);
  auto bad = request(port_, "GET", "/mcp", {{"Mcp-Session-Id", "made-up"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "GET /mcp rejected: unknown session made-up");

  // Broadcasts reach every open stream.
  mcp_server::broadcast_notification("notifications/task_claimed", {{"task_id", "t1"}, {"agent_id", "a"}});
  auto ev = stream.next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->first, "message");
  EXPECT_EQ(ev->second, R"({"jsonrpc":"2.0","method":"notifications/task_claimed","params":{"task_id":"t1","agent_id":"a"}})");
}

TEST_F(Connector, DispatcherEdgesOfJsonRpc) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact body, or a prefix ending in "*"
  };
  // An array is handled like an empty object: the method name is empty and the id null. An
  // explicit null id is still answered, while the tools/call that has a method but no id is a
  // notification and gets 202 with no body.
  const Case cases[] = {
      {"{}", 200, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: "},"id":null})"},
      {"[1,2]", 200, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: "},"id":null})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"jsonrpc":"2.0","result":{},"id":null})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})", 200, R"({"jsonrpc":"2.0","result":{},"id":{"k":[1]}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_memory"}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"nope"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":4})"},
      {"{not json", 400, "Failed to parse JSON request: *"},
  };
  for (const auto& c : cases) {
    auto r = rpc(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // A trailing star marks a prefix: it is cut off before the comparison, since the parser's own
    // wording follows.
    if (c.reply.ends_with("*"))
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 1))) << r.body;
    else
      EXPECT_EQ(r.body, c.reply) << c.body;
  }
  auto bad_utf8 = rpc("{\"x\":\"\xff\"}");
  EXPECT_EQ(bad_utf8.status, 400);
  EXPECT_TRUE(bad_utf8.body.starts_with("Request body didn't contain valid UTF-8: ")) << bad_utf8.body;
  EXPECT_EQ(rpc("{}", {}, "/message?session_id=a&session_id=b").body,
            "Failed to deserialize query string: duplicate field `session_id`");
  // Exactly the body limit is read; one byte more is refused.
  std::string at_limit = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  // Fills the pad so that the text so far, the p's and the two closing characters, a quote and a
  // brace, add up to exactly kMaxRequestBody.
  at_limit += std::string(mcp_server::kMaxRequestBody - at_limit.size() - 2, 'p') + "\"}";
  ASSERT_EQ(at_limit.size(), mcp_server::kMaxRequestBody);
  EXPECT_EQ(rpc(at_limit).status, 200);
  // A trailing space keeps the JSON valid, so the length alone can cause the refusal.
  auto over = rpc(at_limit + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  EXPECT_EQ(request(port_, "GET", "/message").status, 405);
  EXPECT_EQ(request(port_, "GET", "/elsewhere").status, 404);
  // A browser page may read the health report, but the same Origin on /mcp is refused with 403.
  auto health = request(port_, "GET", "/health", {{"Origin", "https://page.example"}});
  EXPECT_EQ(health.body,
            R"({"status":"healthy","service":"Velmorant Rozor MCP Server","version":"1.8.1","network_access":"this_computer_only"})");
  EXPECT_EQ(health.header("access-control-allow-origin"), "*");
  auto refused = request(port_, "GET", "/mcp", {{"Origin", "https://page.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("\"browser_origin_refused\""), std::string::npos);
  // The connection comes from loopback, but a Host that names another machine is enough to require
  // a pairing code.
  auto other_host = rpc(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Host", "my-laptop.lan:3001"}});
  EXPECT_EQ(other_host.status, 401);
  EXPECT_NE(other_host.body.find("missing_or_invalid_pairing_code"), std::string::npos);
}

TEST_F(Connector, DeeplyNestedJsonIsRefusedAsAParseError) {
  // 50,000 nested arrays in a ping's id, and in the arguments of a call from
  // an agent without any tier: refused before any copy or print of the value.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":)" +
          deep + "}}}",
  };
  // Both bodies go far past the limit of 128 levels, one in the id and one in a tool argument. The
  // reply's id is null for both, even where the request had a readable id of 1.
  for (const auto& body : bodies) {
    auto r = rpc(body, {{"User-Agent", "untiered"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: JSON nested deeper than 128 levels"},"id":null})");
  }
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").body, R"({"jsonrpc":"2.0","result":{},"id":2})");
}

// Follows one agent from refusal to access: the refused call is stored as a request and shown on
// the desktop, and after the grant the same call returns results.
TEST_F(Connector, ScopeRefusalsRecordAccessRequestsAndSearchFindsChunks) {
  // Two chunks of one file hold the search word and the third does not, so the keyword search
  // further down must report two matches.
  add_chunk("c1", "/vault/notes/quarterly.md", "The zephyrine budget review is due in March");
  add_chunk("c2", "/vault/notes/quarterly.md", "Second part about zephyrine planning");
  add_chunk("c3", "/vault/other.md", "Nothing relevant here");
  const std::string call =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"zephyrine","mode":"keyword"}}})";
  const std::vector<std::pair<std::string, std::string>> ua = {{"User-Agent", "probe-agent/1.0"}};

  auto refused = rpc_json(call, ua);
  EXPECT_EQ(refused["error"]["code"], -32001);
  EXPECT_EQ(refused["error"]["message"],
            "Access denied: agent 'probe-agent/1.0' lacks 'communication' scope for 'search_memory'. Grant it in "
            "Velmorant's Agents page (Access tab).");
  EXPECT_EQ(scalar("SELECT kind || '|' || target || '|' || tool || '|' || attempts FROM agent_access_requests"),
            "scope|communication|search_memory|1");
  auto notices = events("access-request");
  ASSERT_EQ(notices.size(), 1u);
  // The first refusal names the agent and what it wants; a repeat, checked further down, reports
  // only the pending count.
  EXPECT_EQ(util::dump_json(notices[0].payload),
            R"j({"pending":1,"agent_id":"probe-agent/1.0","wants":"communication access (search, facts, tasks)"})j");
  auto shown = events("notice");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].payload[0], "Agent requesting access");
  EXPECT_EQ(shown[0].payload[1], "\"probe-agent/1.0\" wants communication access (search, facts, tasks). Click to review.");
  rpc_json(call, ua);  // a second refusal within the half hour: count only
  EXPECT_EQ(events("notice").size(), 1u);

  // A notification the desktop refuses is reported on the console.
  notice_error_ = "no notification daemon";
  testing::internal::CaptureStderr();
  rpc_json(call, {{"User-Agent", "other-agent/2"}});
  const std::string err = testing::internal::GetCapturedStderr();
  notice_error_.reset();
  EXPECT_NE(err.find("[Velmorant] Failed to show access-request notification for 'other-agent/2': no notification "
                     "daemon\n"),
            std::string::npos)
      << err;
  // Three refusals so far, two from probe-agent/1.0 and one from other-agent/2, and each sent an
  // event even when no desktop notice was shown.
  EXPECT_EQ(events("access-request").size(), 3u);
  notices = events("access-request");
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(util::dump_json(notices[1].payload), R"({"pending":1})");

  // The grant takes effect on the running server: the next call needs no restart and no new
  // session.
  grant("probe-agent/1.0", true);
  auto found = rpc_json(call, ua);
  ASSERT_TRUE(found.contains("result")) << util::dump_json(found);
  const auto& body = found["result"]["structuredContent"];
  EXPECT_EQ(body["total_matches"], 2);
  EXPECT_EQ(body["mode"], "keyword");
  EXPECT_EQ(body["results"][0]["source"], "/vault/notes/quarterly.md");
  EXPECT_TRUE(body["results"][0].contains("relevance"));
  // The text content is the structured result printed as JSON, so clients that read only text get
  // the same data.
  EXPECT_EQ(found["result"]["content"][0]["text"], util::dump_json(body));
  auto activity = events("mcp-agent-log");
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back().payload["response"], "Returned: 2 of 2 matching chunks (offset 0, limit 10)");

  // Text form, paging past the end, argument errors.
  auto text = rpc_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"zephyrine","mode":"keyword","limit":1,"offset":1,"format":"TEXT"}}})", ua);
  // With two matches, limit 1 and offset 1 select the second alone, shown as 2–2 of 2. The format
  // name is accepted in upper case.
  EXPECT_TRUE(text["result"]["content"][0]["text"].get<std::string>().starts_with(
      "Search results for 'zephyrine': showing 2–2 of 2 total matches\n\n[Match #2 of 2 | relevance: "))
      << text;
  for (const char* args : {R"({})", R"({"query":""})", R"({"query":5})"}) {
    auto r = rpc_json(std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_memory","arguments":)") + args + "}}", ua);
    EXPECT_EQ(util::dump_json(r["error"]), R"({"code":-32602,"message":"Missing 'query' parameter"})") << args;
  }
  auto bad_mode = rpc_json(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"x","mode":"fuzzy"}}})", ua);
  EXPECT_EQ(bad_mode["error"]["message"], "Invalid 'mode': use \"hybrid\" (default), \"keyword\" or \"semantic\"");

  // The sync status tool answers from the device-sync report, offered in tools/list.
  ASSERT_TRUE(db::upsert_access_scope(db_path_, "probe-agent/1.0", false, true, true).has_value());
  const std::vector<std::pair<std::string, std::string>> probe = {{"User-Agent", "probe-agent/1.0"}};
  auto status = rpc_json(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_sync_status","arguments":{"x":1}}})", probe);
  EXPECT_EQ(status["result"]["content"][0]["text"], "Device sync is off and no devices are paired.") << status;
  EXPECT_EQ(status["result"]["structuredContent"]["state"], "off");
  auto logged = events("mcp-agent-log");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().payload["message"], "Agent checked device-sync status");
  EXPECT_EQ(logged.back().payload["response"], "Returned: Device sync is off and no devices are paired.");
  auto unknown = rpc_json(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_weather","arguments":{}}})", probe);
  EXPECT_EQ(util::dump_json(unknown["error"]), R"({"code":-32601,"message":"Tool 'get_weather' not found"})");
  // This request does not carry the granted agent's User-Agent and has a made-up cursor, and it
  // still lists both tools.
  auto list = rpc_json(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"cursor":"x"}})");
  std::vector<std::string> listed;
  for (const auto& tool : list["result"]["tools"]) listed.push_back(tool["name"]);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "search_memory"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "get_sync_status"), listed.end());
}

// Listing prompts needs no scope, fetching one does, and listing resources without it hides the
// files instead of failing.
TEST_F(Connector, PromptsAndResourcesUnderTheCommunicationTier) {
  const std::vector<std::pair<std::string, std::string>> ua = {{"User-Agent", "reader"}};
  add_chunk("r1", "/vault/a/notes.md", "first part");
  add_chunk("r2", "/vault/a/notes.md", "second part");
  add_chunk("r3", "/vault/b/other.md", "elsewhere");
  // Without the tier the file list is empty, and the agent has asked for it.
  auto hidden = rpc_json(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", ua);
  EXPECT_EQ(util::dump_json(hidden), R"({"jsonrpc":"2.0","result":{"resources":[]},"id":4})");
  EXPECT_EQ(scalar("SELECT agent_id || '|' || target || '|' || tool FROM agent_access_requests"),
            "reader|communication|resources/list");
  auto prompts = rpc_json(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", ua);
  ASSERT_EQ(prompts["result"]["prompts"].size(), 6u);
  EXPECT_EQ(prompts["result"]["prompts"][4]["name"], "build_document_from_facts");
  // Authorization comes first, even for a name that does not exist.
  auto refused = rpc_json(R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"nope"}})", ua);
  EXPECT_EQ(refused["error"]["code"], -32001);
  grant("reader", true);
  // The same request as above; with the scope in place the missing name is now the reason for the
  // error.
  auto missing = rpc_json(R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"nope"}})", ua);
  EXPECT_EQ(util::dump_json(missing["error"]), R"({"code":-32602,"message":"Prompt not found: 'nope'"})");
  auto seed = rpc_json(R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"seed_facts","arguments":{"domain":"Health"}}})", ua);
  EXPECT_EQ(seed["result"]["description"], "Velmorant prompt: seed_facts");
  EXPECT_EQ(seed["result"]["messages"][0]["role"], "user");

  auto list = rpc_json(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", ua);
  // Three chunks, but r1 and r2 belong to one file, so there are two resources.
  ASSERT_EQ(list["result"]["resources"].size(), 2u);
  std::vector<std::string> uris;
  for (const auto& r : list["result"]["resources"]) uris.push_back(r["uri"]);
  std::sort(uris.begin(), uris.end());
  EXPECT_EQ(uris, (std::vector<std::string>{"vault://documents/notes.md", "vault://documents/other.md"}));
  EXPECT_EQ(list["result"]["resources"][0]["mimeType"], "text/plain");
  auto read = rpc_json(R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"vault://documents/notes.md"}})", ua);
  // The document is put together from its chunks, with an empty line between them.
  EXPECT_EQ(read["result"]["contents"][0]["text"], "first part\n\nsecond part");
  // An empty file name, a scheme in capitals and an empty uri are all refused for their form, with
  // another message than a well-formed name that is not found.
  for (const char* uri : {"vault://documents/", "VAULT://documents/notes.md", ""}) {
    auto bad = rpc_json(std::string(R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":")") + uri + "\"}}", ua);
    EXPECT_EQ(bad["error"]["message"], std::string("Unsupported or missing resource uri: '") + uri +
                                           "'. Expected 'vault://documents/{filename}'.");
  }
  auto absent = rpc_json(R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":"vault://documents/zzz.md"}})", ua);
  EXPECT_EQ(absent["error"]["message"], "Resource not found: 'vault://documents/zzz.md'");
  // "%" and "_" in a name are its own characters, never LIKE wildcards.
  add_chunk("r4", "/vault/c/ab-c.md", "hyphen file");
  // As a LIKE pattern each of these names would match a stored file: ab_c.md and _b-c.md would
  // match ab-c.md, notes% would match notes.md, and % everything. Each must be reported as not
  // found.
  for (const char* name : {"ab_c.md", "%", "_b-c.md", "notes%"}) {
    auto wild = rpc_json(std::string(R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"vault://documents/)") + name + "\"}}", ua);
    EXPECT_EQ(wild["error"]["message"], std::string("Resource not found: 'vault://documents/") + name + "'") << name;
  }
  // Added only after the loop, which relied on ab_c.md being absent.
  add_chunk("r5", "/vault/c/ab_c.md", "underscore file");
  auto exact = rpc_json(R"({"jsonrpc":"2.0","id":9,"method":"resources/read","params":{"uri":"vault://documents/ab_c.md"}})", ua);
  EXPECT_EQ(exact["result"]["contents"][0]["text"], "underscore file");
}

TEST_F(Connector, TraceLogAndConsoleHoldNoDocumentText) {
  const std::string secret = "the vault combination is lantern-ledger-4471";
  add_chunk("s1", "/vault/safe.md", "Quokka notes: " + secret);
  grant("reader", true);
  const std::vector<std::pair<std::string, std::string>> ua = {{"User-Agent", "reader"}};
  testing::internal::CaptureStdout();
  for (const char* format : {"json", "text"}) {
    auto found = rpc_json(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"quokka","mode":"keyword","format":")") +
                          format + R"("}}})", ua);
    // If the reply lacked the text, its absence from the logs would prove nothing.
    ASSERT_NE(util::dump_json(found).find(secret), std::string::npos) << format;  // the reply has it
  }
  // Arguments carrying document text, and a body that fails to parse.
  rpc_json(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"create_document","arguments":{"content":")" +
           secret + "\"}}}", ua);
  EXPECT_EQ(rpc("{\"content\":\"" + secret + "\"").status, 400);
  // A long query shows only its start.
  rpc_json(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"quokka notes and then )" +
           secret + "\"}}}", ua);
  const std::string console = testing::internal::GetCapturedStdout();
  // The flush is needed before reading, or late entries might not be in the file yet.
  mcp_server::flush_debug_log();
  const std::string trace = test_support::read_all(dir_ / "velmorant_mcp_debug.log");
  for (const auto* text : {&console, &trace}) {
    EXPECT_EQ(text->find("lantern-ledger"), std::string::npos) << *text;
    // Finding the response line shows that the log was written, so the missing phrase is not due
    // to an empty log.
    EXPECT_NE(text->find("-> Response: tools/call search_memory, "), std::string::npos) << *text;
  }
  EXPECT_NE(trace.find(" bytes, result\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" bytes, error -32001\n"), std::string::npos) << trace;
}

// Tries three ways to act as owner-agent: a claimed client name, its token, and the token under a
// scheme in capitals. Only the second is let in.
TEST_F(Connector, TokensAndSessionsNameTheAgent) {
  auto token = db::create_agent_token(db_path_, "owner-agent", std::string("laptop"));
  ASSERT_TRUE(token.has_value());
  grant("owner-agent", true);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"nothing","mode":"keyword"}}})";
  // Claiming the protected name through initialize, without the token, is refused.
  auto init = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"owner-agent"}}})",
                  {{"User-Agent", "ua"}});
  // The session remembers the name claimed in initialize, so the next call is judged as
  // owner-agent and refused for want of the token, although owner-agent has the scope.
  const std::string session = init.header("mcp-session-id");
  auto claimed = rpc_json(call, {{"Mcp-Session-Id", session}, {"User-Agent", "ua"}});
  EXPECT_EQ(claimed["error"]["code"], -32001);
  EXPECT_NE(claimed["error"]["message"].get<std::string>().find("is protected by a token"), std::string::npos);
  // The scope belongs to owner-agent and not to ua, so a result here shows that the token decides
  // the name over the User-Agent.
  auto with_token = rpc_json(call, {{"Authorization", "Bearer " + *token}, {"User-Agent", "ua"}});
  EXPECT_TRUE(with_token.contains("result")) << util::dump_json(with_token);
  // The token is the same; only the capitals of the scheme differ, and the call is refused.
  auto wrong_scheme = rpc_json(call, {{"Authorization", "BEARER " + *token}, {"User-Agent", "ua"}});
  EXPECT_EQ(wrong_scheme["error"]["code"], -32001);
  // The token never reaches the trace log.
  mcp_server::flush_debug_log();
  EXPECT_EQ(test_support::read_all(dir_ / "velmorant_mcp_debug.log").find(*token), std::string::npos);
}

// On this transport a POST is only acknowledged, and its reply travels over the stream the client
// opened first.
TEST_F(Connector, LegacySseDeliversRepliesOnTheStream) {
  mcp_test::EventStream stream(port_, "/sse", {{"Host", "localhost:3001"}});
  ASSERT_EQ(stream.status(), 200);
  auto endpoint = stream.next_event();
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->first, "endpoint");
  // The endpoint URL is built from the Host header sent above, not from the real port. The test
  // cuts off that origin and posts the remaining path to port_.
  ASSERT_TRUE(endpoint->second.starts_with("http://localhost:3001/message?session_id="));
  const std::string target = endpoint->second.substr(std::string("http://localhost:3001").size());
  EXPECT_EQ(target.size(), std::string("/message?session_id=").size() + 36);

  auto posted = rpc(R"({"jsonrpc":"2.0","id":5,"method":"ping"})", {}, target);
  EXPECT_EQ(posted.status, 202);
  EXPECT_EQ(posted.body, "");
  auto reply = stream.next_event();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->second, R"({"jsonrpc":"2.0","result":{},"id":5})");

  // Once the client has gone, the reply comes back in the POST's body.
  stream.close();
  mcp_test::Reply after;
  // The server may notice the closed stream with a delay, so the test repeats the POST until the
  // reply comes back in its body, up to 50 times with 20 ms pauses, about a second.
  for (int i = 0; i < 50; ++i) {
    after = rpc(R"({"jsonrpc":"2.0","id":6,"method":"ping"})", {}, target);
    if (after.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"({"jsonrpc":"2.0","result":{},"id":6})");

  // A stop ends the streams that are open.
  mcp_test::EventStream second(port_, "/sse");
  // Reading the endpoint event first makes sure the stream is established before the stop.
  ASSERT_TRUE(second.next_event().has_value());
  ASSERT_TRUE(mcp_server::stop_server().has_value());
  EXPECT_TRUE(second.wait_closed());
}

// Hands the same port from the connector to the notice server and back, with a duplicate start and
// a retired app on the way.
TEST_F(Connector, LifecycleDuplicateStartsAndTheNoticeServer) {
  EXPECT_EQ(mcp_server::start_server(db_path_, dir_.path().string(), bind_, app_).outcome,
            mcp_server::StartOutcome::AlreadyRunning);
  ASSERT_TRUE(mcp_server::stop_server().has_value());
  EXPECT_FALSE(mcp_server::MCP_SERVER_RUNNING.load());

  mcp_server::start_notice_server(bind_);
  mcp_test::Reply health;
  // A request may throw while nothing listens yet, so a failed try is caught and repeated; the
  // loop ends early on the 503 that marks the notice server.
  for (int i = 0; i < 100 && health.status != 503; ++i) {
    try {
      health = request(port_, "GET", "/health");
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.header("retry-after"), "300");
  auto h = util::parse_json(health.body).value();
  EXPECT_EQ(h["status"], "connector_off");
  EXPECT_EQ(h["version"], "1.8.1");
  EXPECT_FALSE(mcp_server::probe_existing_server(bind_));  // a notice server is no healthy connector
  auto list = util::parse_json(request(port_, "POST", "/anything", {}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").body).value();
  EXPECT_EQ(list["result"]["tools"][0]["name"], "velmorant_drive_status");

  // The hook replaces the retirement check for the whole process. The running notice server picks
  // it up on the next request, and start_server refuses with Retired. It has to be reset before
  // the last start, which would otherwise be refused as well.
  mcp_server::retirement_check_hook.set([] { return true; });
  EXPECT_EQ(util::parse_json(request(port_, "GET", "/health").body).value()["status"], "app_retired");
  auto retired = mcp_server::start_server(db_path_, dir_.path().string(), bind_, app_);
  EXPECT_EQ(retired.outcome, mcp_server::StartOutcome::Retired);
  EXPECT_FALSE(mcp_server::MCP_SERVER_RUNNING.load());
  mcp_server::retirement_check_hook.reset();

  // Starting the connector takes the port back from the notice server.
  EXPECT_EQ(mcp_server::start_server(db_path_, dir_.path().string(), bind_, app_).outcome,
            mcp_server::StartOutcome::Started);
  for (int i = 0; i < 100 && !mcp_server::probe_existing_server(bind_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(mcp_server::probe_existing_server(bind_));
}

// Bound to [::], the connector sees an IPv4 caller as ::ffff:127.0.0.1, which
// is not this computer: a stand-in for another device.
TEST_F(Connector, AnotherDeviceWhileNetworkAccessIsOffGetsOneNoticeAndCannotCrowdOutThisComputer) {
  // The fixture's server is bound to IPv4 loopback, so it is stopped and started again on the same
  // port for all addresses.
  ASSERT_TRUE(mcp_server::stop_server().has_value());
  const std::string any = "[::]:" + std::to_string(port_);
  ASSERT_EQ(mcp_server::start_server(db_path_, dir_.path().string(), any, app_).outcome,
            mcp_server::StartOutcome::Started);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = mcp_server::probe_existing_server(any);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A probe that keeps failing is taken to mean that IPv6 is not available; the mapped caller
  // address cannot be produced then, so the test is skipped, not failed.
  if (!up) GTEST_SKIP() << "no IPv6 loopback here";
  mcp_server::NETWORK_ACCESS_ALLOWED.store(false);
  const auto port = static_cast<std::uint16_t>(port_);
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  // The request has no Connection header, so under HTTP/1.1 it asks for a connection that stays
  // open; closing it is the server's choice.
  const std::string post = "POST /mcp HTTP/1.1\r\nHost: 192.0.2.1:" + std::to_string(port_) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(list.size()) +
                           "\r\n\r\n" + list;

  // The notice answers, and the connection closes although the request kept it alive.
  test_support::Client remote(port);
  remote.send(post);
  const std::string answer = remote.read("velmorant_drive_status");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(remote.closed_by_server());

  // Half-sent heads fill the address's few places; one more is closed at
  // once, while this computer is still served.
  std::vector<std::unique_ptr<test_support::Client>> held;
  // Opens one connection more than a single address may hold, and expects exactly that one to be
  // turned away.
  EXPECT_EQ(test_support::open_half_sent(held, port, net::ServerLimits{}.max_connections_per_remote + 1), 1u);
  // This client comes from ::1, another address than the held ones, so the places they fill are
  // not counted against it.
  test_support::Client local(port, "::1", "::1");
  local.send("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_NE(local.read("this_computer_only").find("\"network_access\":\"this_computer_only\""), std::string::npos);

  // The held ones are cut off once the header timeout passes.
  for (auto& client : held) EXPECT_TRUE(client->closed_by_server());
}

}  // namespace

namespace {

// Runs the MCP TypeScript SDK's own client (tests/mcp_sdk, installed by
// scripts/setup) and returns its JSON line; a failure is reported with its output.
std::optional<util::Json> run_sdk_client(const std::string& arguments) {
  const auto sdk = std::filesystem::path(VELMORANT_SOURCE_DIR) / "tests" / "mcp_sdk";
  // A missing install counts as a failure, not a skip. ADD_FAILURE is used because the ASSERT
  // macros return without a value and this function has to return one.
  if (!std::filesystem::exists(sdk / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    ADD_FAILURE() << "run scripts/setup to install the SDK client";
    return std::nullopt;
  }
  // The arguments go to the shell unquoted, so they must be plain words. Stderr is merged into the
  // pipe, which puts the script's error text into the failure message.
  FILE* pipe = ::popen(("node " + (sdk / "client.mjs").string() + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The pipe has been read to its end by now, so the child is not stuck on a full pipe when pclose
  // waits for its exit status.
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << arguments << ": " << out;
    return std::nullopt;
  }
  // The merged output may hold other lines around the JSON. The inner search finds the "server"
  // key and the outer one goes back to the nearest brace before it, which opens the result object.
  // The next line then cuts at the newline, so text printed after the object is left out of the
  // parse.
  auto line = out.substr(out.rfind('{', out.find("\"server\"")));
  auto result = util::parse_json(line.substr(0, line.find('\n')));
  if (!result) ADD_FAILURE() << out;
  return result ? std::optional<util::Json>(*result) : std::nullopt;
}

// The SDK client connects over both transports, lists the tools and
// searches; it also checks each result against the tool's output schema.
TEST_F(Connector, SdkClientConnectsListsAndSearchesOverBothTransports) {
  const auto note = dir_ / "vault" / "lighthouse.md";
  std::filesystem::create_directories(note.parent_path());
  test_support::write_all(note, "The lighthouse keeper logs the marigraph readings.");
  // The chunk holds the same sentence as the file. The search finds the chunk, and its source must
  // come back as the file's path.
  add_chunk("sdk1", note.string(), "The lighthouse keeper logs the marigraph readings.");
  // The search needs the communication scope, so the name granted here must be the one the client
  // script presents.
  grant("sdk-probe", true);
  for (const char* transport : {"streamable", "sse"}) {
    auto result = run_sdk_client(std::string(transport) + " " + std::to_string(port_) + " marigraph");
    ASSERT_TRUE(result.has_value()) << transport;
    EXPECT_EQ((*result)["server"]["name"], "Velmorant Rozor") << transport;
    EXPECT_EQ((*result)["tools"][0], "search_memory") << transport;
    EXPECT_EQ((*result)["isError"], false) << transport;
    EXPECT_EQ((*result)["structured"]["total_matches"], 1) << transport;
    EXPECT_EQ((*result)["structured"]["results"][0]["source"], note.string()) << transport;
  }
}

// While the connector is off, the SDK client accepts the notice server's
// handshake and reads why, and what the user should do, from it.
TEST_F(Connector, SdkClientReadsTheNoticeOfAConnectorThatIsOff) {
  // The connector must release the port first, because the notice server binds the same address.
  ASSERT_TRUE(mcp_server::stop_server().has_value());
  mcp_server::start_notice_server(bind_);
  // Exceptions are swallowed while the port is not answering yet; the loop goes on until /health
  // returns 503 or about two seconds of pauses have passed.
  for (int i = 0; i < 100; ++i) {
    try {
      if (request(port_, "GET", "/health").status == 503) break;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto result = run_sdk_client("notice " + std::to_string(port_));
  ASSERT_TRUE(result.has_value());
  // Whole values are compared here and for the tools, so an extra key or a second tool would fail
  // the test.
  EXPECT_EQ((*result)["server"], util::parse_json(R"({"name":"Velmorant Rozor","version":"1.8.1"})").value());
  EXPECT_EQ((*result)["instructions"], mcp_server::notice_text(mcp_server::connector_off_reason()));
  EXPECT_EQ((*result)["tools"], util::Json::array({"velmorant_drive_status"}));
  EXPECT_EQ((*result)["isError"], false);
  EXPECT_EQ((*result)["structured"]["status"], "connector_off");
}

// Tool calls that wait (here on the desktop taking their activity entry) hold
// none of the threads that read and answer requests: with as many of them
// waiting as there are I/O threads, a cheap call is still answered.
TEST_F(Connector, CheapCallsAreAnsweredWhileSlowToolCallsWait) {
  grant("probe-agent/1.0", true);
  std::mutex mutex;
  std::condition_variable changed;
  unsigned waiting = 0;
  bool released = false;
  // Replaces the fixture's recorder, so events() gains nothing from here on. The sink holds
  // references to the locals above, which is why the callers are joined before those go out of
  // scope.
  app_->set_event_sink([&](const std::string& name, const util::Json& payload) {
    // Other events pass straight through, so the sink holds up nothing but the searches.
    if (name != "mcp-agent-log" || payload.value("tool", "") != "search_memory") return;
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    // Waiting gives up the mutex, so further callers can enter and be counted while this one is
    // held.
    changed.wait(lock, [&] { return released; });
  });
  // hardware_concurrency may return 0, and the test needs at least one slow call.
  const unsigned slow = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> callers;
  std::atomic<unsigned> answered{0};
  for (unsigned i = 0; i < slow; ++i) {
    callers.emplace_back([&] {
      auto r = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"x","mode":"keyword"}}})",
                   {{"User-Agent", "probe-agent/1.0"}});
      if (r.status == 200) ++answered;
    });
  }
  // The flag changes under the mutex, so a caller that has just checked it cannot miss the
  // wake-up. The joins then make sure that the answer count is final.
  auto release = [&] {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    for (auto& t : callers) t.join();
  };
  {
    std::unique_lock lock(mutex);
    // The cheap call is sent only once all the slow ones sit in the sink; sooner, a free thread
    // might answer it and the test would show nothing.
    changed.wait(lock, [&] { return waiting == slow; });
  }
  auto list = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // Read before the release, since afterwards the slow calls finish and the count rises.
  const bool slow_still_waiting = answered.load() == 0;
  release();
  // The checks come after the joins, because a thread still joinable when its object is destroyed
  // ends the whole program.
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(util::parse_json(list.body).value_or(util::Json())["result"].contains("tools")) << list.body;
  EXPECT_TRUE(slow_still_waiting);
  EXPECT_EQ(answered.load(), slow);
}

}  // namespace
