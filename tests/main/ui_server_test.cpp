/*
 * Starts a real server on loopback for each test and speaks HTTP to it through client sockets.
 * SetUp registers a few small commands, starts the server with a fixed secret, and derives host
 * and cookie from the port it was given, so neither is usable earlier. Most tests go through
 * send(), which makes one connection per request; page_get and page_invoke add the headers the UI
 * page would send, and the refusal tests change or drop some of them. Event streams and unfinished
 * bodies use raw sockets, because send() returns only after one complete response.
 */
#include "main/ui_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "main/ui_assets.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using app::CommandKind;
using app::CommandResult;
using util::Json;

// Compared as a whole string, so a change to the server's policy has to be made here too.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src 'self' http://127.0.0.1:* http://localhost:*; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:;";

// A header that was not sent comes back as an empty string, which is how the tests check that a
// cookie or policy is absent.
std::string field(const http::response<http::string_body>& res, std::string_view name) {
  const auto value = res[beast::string_view(name.data(), name.size())];
  return std::string(value.data(), value.size());
}

struct Header {
  std::string name, value;
};

class UiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = std::make_shared<app::CommandRegistry>();
    // Gives back its arguments unchanged, which shows what a handler receives when the request
    // leaves args out or sends null.
    registry->add("echo", CommandKind::Sync, [](const Json& args, const app::CommandContext&) -> CommandResult {
      return args;
    });
    registry->add("refuse", CommandKind::Sync, [](const Json&, const app::CommandContext&) -> CommandResult {
      return std::unexpected(std::string("Database connection failed: <path>/memory.db"));
    });
    registry->add("double_later", CommandKind::Async,
                  [](const Json& args, const app::CommandContext&) -> CommandResult {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return args.at("n").get<int>() * 2;
                  });
    // Fails by exception where "refuse" returns an error, to show that the server turns both into
    // a reply.
    registry->add("throws", CommandKind::Async, [](const Json& args, const app::CommandContext&) -> CommandResult {
      return args.at("missing");  // nlohmann throws out_of_range
    });
    auto state = std::make_shared<app::AppContext>(std::make_shared<app::Runtime>(2), "/d/memory.db", "/d", 3001);
    // Port 0 lets the system pick a free port, so the real number is known only from
    // server->port(). The registry stays shared with the running server, which is why a test can
    // still add a command later.
    auto started = app::UiServer::start(registry, {state, std::make_shared<platform::AppHandle>()},
                                        {.port = 0, .secret = "s3cret"});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    host = "127.0.0.1:" + std::to_string(server->port());
    cookie = server->cookie_name() + "=s3cret";
  }

  // Opens the page event stream on `socket` and reads up to its first
  // comment; `buf` holds the response head read so far.
  void open_event_stream(tcp::socket& socket, asio::streambuf& buf) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    const std::string request = "GET /ipc/events HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    // Waiting for this comment makes sure the stream is open on the server before the caller
    // broadcasts or stops it. Without the wait an event could be sent before there is a page to
    // receive it.
    asio::read_until(socket, buf, ": connected\n\n");
  }

  http::response<http::string_body> send(http::verb method, const std::string& target, std::vector<Header> headers,
                                         const std::string& body = {}) {
    // The calls below are synchronous, so the context never has to run. They throw on a network
    // error, which fails the test.
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // 11 is Beast's way to write HTTP/1.1. Beast adds no Host header by itself, so the case
    // without a host really sends none.
    http::request<http::string_body> req{method, target, 11};
    for (const auto& h : headers) req.set(h.name, h.value);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned and before
    // the write.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  // A request as the UI page sends it.
  http::response<http::string_body> page_get(const std::string& target) {
    return send(http::verb::get, target, {{"Host", host}, {"Cookie", cookie}});
  }
  http::response<http::string_body> page_invoke(const std::string& body) {
    // A POST needs the Origin as well as the cookie, while the GET above is accepted without one.
    return send(http::verb::post, "/ipc/invoke",
                {{"Host", host}, {"Origin", "http://" + host}, {"Cookie", cookie}, {"Content-Type", "application/json"}},
                body);
  }

  std::shared_ptr<app::CommandRegistry> registry;
  std::unique_ptr<app::UiServer> server;
  std::string host, cookie;
};

TEST_F(UiServerTest, RefusesRequestsWithoutTheSecretOrFromAnotherAddress) {
  const std::string origin = "http://" + host;
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* why;
    http::verb method;
    std::string target;
    std::vector<Header> headers;
  };
  const Case cases[] = {
      {"no secret", http::verb::get, "/", {{"Host", host}}},
      {"no secret for events", http::verb::get, "/ipc/events", {{"Host", host}}},
      {"wrong cookie", http::verb::get, "/", {{"Host", host}, {"Cookie", server->cookie_name() + "=guess"}}},
      {"another port's cookie", http::verb::get, "/", {{"Host", host}, {"Cookie", "velmorant_session_1=s3cret"}}},
      {"wrong token", http::verb::get, "/?token=s3cres", {{"Host", host}}},
      {"empty token", http::verb::get, "/?token=", {{"Host", host}, {"Cookie", cookie}}},
      {"foreign host", http::verb::get, "/", {{"Host", "evil.example:" + port}, {"Cookie", cookie}}},
      {"other name for loopback", http::verb::get, "/", {{"Host", "localhost:" + port}, {"Cookie", cookie}}},
      {"other port", http::verb::get, "/", {{"Host", "127.0.0.1:1"}, {"Cookie", cookie}}},
      {"no host", http::verb::get, "/", {{"Cookie", cookie}}},
      {"foreign origin", http::verb::get, "/", {{"Host", host}, {"Origin", "http://evil.example"}, {"Cookie", cookie}}},
      {"opaque origin", http::verb::get, "/", {{"Host", host}, {"Origin", "null"}, {"Cookie", cookie}}},
      {"token with foreign host", http::verb::get, "/?token=s3cret", {{"Host", "evil.example:" + port}}},
      {"post without origin",
       http::verb::post,
       "/ipc/invoke",
       {{"Host", host}, {"Cookie", cookie}, {"Content-Type", "application/json"}}},
      {"post from foreign origin",
       http::verb::post,
       "/ipc/invoke",
       {{"Host", host}, {"Origin", "http://evil.example"}, {"Cookie", cookie}, {"Content-Type", "application/json"}}},
  };
  for (const auto& c : cases) {
    // The body is a valid command, so a refused POST fails because of its headers and not its
    // content.
    auto res = send(c.method, c.target, c.headers, R"({"cmd":"echo"})");
    EXPECT_EQ(res.result(), http::status::forbidden) << c.why;
    EXPECT_EQ(field(res, "Set-Cookie"), "") << c.why;
    EXPECT_NE(field(res, "Content-Security-Policy"), kPolicy) << c.why;
    // Only a page opened at this server's own address learns that the
    // address expired; everything else is a bare refusal.
    const bool page = c.method == http::verb::get && !c.target.starts_with("/ipc/") &&
                      std::find_if(c.headers.begin(), c.headers.end(), [&](const Header& h) {
                        return h.name == "Host" && h.value == host;
                      }) != c.headers.end();
    // A wrong Origin with the right Host still gets the page, for example "foreign origin", while
    // "no host" and "other name for loopback" get the bare text. So does "no secret for events",
    // because its target lies under /ipc/.
    if (page) {
      EXPECT_EQ(field(res, "Content-Type"), "text/html; charset=utf-8") << c.why;
      EXPECT_NE(res.body().find("This address has expired"), std::string::npos) << c.why;
      EXPECT_EQ(res.body().find("s3cret"), std::string::npos) << c.why;
    } else {
      EXPECT_EQ(res.body(), "Forbidden") << c.why;
    }
  }
  // The same requests from the page itself get through.
  EXPECT_EQ(page_get("/").result(), http::status::ok);
  EXPECT_EQ(send(http::verb::get, "/", {{"Host", host}, {"Origin", origin}, {"Cookie", cookie}}).result(),
            http::status::ok);
  EXPECT_EQ(page_invoke(R"({"cmd":"echo"})").result(), http::status::ok);
}

TEST_F(UiServerTest, LaunchTokenIsTradedForAStrictHttpOnlyCookie) {
  EXPECT_EQ(server->launch_url(), "http://" + host + "/?token=s3cret");
  // send() does not follow redirects, so the 303 itself is seen. It stores the secret in the
  // cookie and sends the browser on to "/", which takes the token out of the page's address.
  auto res = send(http::verb::get, "/?token=s3cret", {{"Host", host}});
  EXPECT_EQ(res.result(), http::status::see_other);
  EXPECT_EQ(field(res, "Location"), "/");
  EXPECT_EQ(field(res, "Set-Cookie"),
            server->cookie_name() + "=s3cret; Path=/; HttpOnly; SameSite=Strict");

  auto page = page_get("/");
  ASSERT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(field(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(field(page, "Content-Security-Policy"), kPolicy);
  EXPECT_NE(page.body().find("<title>Velmorant Rozor - Personal Memory Engine</title>"), std::string::npos);
  EXPECT_NE(page.body().find("<div id=\"root\"></div>"), std::string::npos);
}

TEST_F(UiServerTest, ServesEveryEmbeddedAssetDecompressed) {
  // The build output: the page, the icon, and under /assets/ a script, a
  // stylesheet and the PNG app icon.
  int scripts = 0, styles = 0, pngs = 0;
  // Walks the embedded table itself, so a newly added asset is covered without a change here; the
  // counts after the loop state what the table has to contain.
  for (const auto& asset : app::embedded_assets()) {
    auto res = page_get(std::string(asset.path));
    ASSERT_EQ(res.result(), http::status::ok) << asset.path;
    EXPECT_EQ(field(res, "Content-Type"), asset.mime) << asset.path;
    EXPECT_EQ(res.body().size(), asset.size) << asset.path;
    const bool html = asset.path.ends_with(".html");
    // Only HTML responses carry the policy; for other assets the header has to be absent.
    EXPECT_EQ(field(res, "Content-Security-Policy"), html ? kPolicy : "") << asset.path;
    if (asset.path.starts_with("/assets/")) {
      scripts += asset.path.ends_with(".js");
      styles += asset.path.ends_with(".css");
      // A PNG counts only if the body also begins with the PNG signature, so bytes that are still
      // packed do not pass on their name alone.
      pngs += asset.path.ends_with(".png") && res.body().starts_with("\x89PNG");
    }
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_EQ(pngs, 1);
  ASSERT_NE(app::find_asset("/favicon.svg"), nullptr);
  ASSERT_NE(app::app_icon_asset(), nullptr);

  // An unknown path outside /assets/ gets the page with status 200, so reloading one of the page's
  // own routes works. Under /assets/ an unknown name is a real 404, and a script request is not
  // answered with HTML.
  auto route = page_get("/settings/agents");  // a route of the page, not a file
  EXPECT_EQ(route.result(), http::status::ok);
  EXPECT_EQ(field(route, "Content-Security-Policy"), kPolicy);
  EXPECT_EQ(page_get("/assets/missing.js").result(), http::status::not_found);
}

TEST_F(UiServerTest, InvokeAnswersValuesErrorTextsAndUnknownNames) {
  // A failing or unknown command is still answered with status 200 and "ok":false; the HTTP status
  // speaks only of the request itself. Missing and null args both reach the handler as an empty
  // object, so echo answers {}.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"echo","args":{"filePath":"/x","n":1.5}})", R"({"ok":true,"value":{"filePath":"/x","n":1.5}})"},
      {R"({"cmd":"echo"})", R"({"ok":true,"value":{}})"},
      {R"({"cmd":"echo","args":null})", R"({"ok":true,"value":{}})"},
      {R"({"cmd":"refuse","args":{}})", R"({"ok":false,"error":"Database connection failed: <path>/memory.db"})"},
      {R"({"cmd":"double_later","args":{"n":21}})", R"({"ok":true,"value":42})"},
      {R"({"cmd":"no_such_command","args":{}})", R"({"ok":false,"error":"command no_such_command not found"})"},
  };
  for (const auto& [request, reply] : cases) {
    auto res = page_invoke(request);
    EXPECT_EQ(res.result(), http::status::ok) << request;
    EXPECT_EQ(field(res, "Content-Type"), "application/json");
    EXPECT_EQ(res.body(), reply) << request;
  }
  auto thrown = util::parse_json(page_invoke(R"({"cmd":"throws"})").body());
  ASSERT_TRUE(thrown);
  EXPECT_EQ((*thrown)["ok"], false);
  // Only the start is fixed, since the rest of the text comes from the exception.
  EXPECT_TRUE((*thrown)["error"].get<std::string>().starts_with("command throws failed: ")) << *thrown;

  // The body has to be a JSON object with a string cmd, and args, unless missing or null, has to
  // be an object too. Each of these breaks one of those rules and gets 400, not an "ok":false
  // reply.
  for (const char* bad : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"echo","args":[1]})"}) {
    EXPECT_EQ(page_invoke(bad).result(), http::status::bad_request) << bad;
  }
  // Arguments nested 50,000 deep are refused when parsed; the server goes on.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  EXPECT_EQ(page_invoke(R"({"cmd":"echo","args":{"x":)" + deep + "}}").result(), http::status::bad_request);
  EXPECT_EQ(page_invoke(R"({"cmd":"echo"})").body(), R"({"ok":true,"value":{}})");
  // Same headers as page_invoke except for the content type. Browsers let a page post text/plain
  // to another origin without asking first, which they do not for application/json.
  auto plain = send(http::verb::post, "/ipc/invoke",
                    {{"Host", host}, {"Origin", "http://" + host}, {"Cookie", cookie}, {"Content-Type", "text/plain"}},
                    R"({"cmd":"echo"})");
  EXPECT_EQ(plain.result(), http::status::unsupported_media_type);
  // The path is known but takes only POST, so the answer is 405 and not the page that unknown
  // routes get.
  EXPECT_EQ(page_get("/ipc/invoke").result(), http::status::method_not_allowed);
}

// A stranger's body is refused from the head alone: the answer and the close
// come while most of the body is still unsent, so the server never buffers it.
TEST_F(UiServerTest, RefusesALargeBodyUnreadUnlessThePageIsKnownAndTheBodyFits) {
  struct Case {
    std::string name, cookie_header, length;
    std::string status;
  };
  // 16777216 is 16 × 1024 × 1024. The first two rows declare that length, so the cookie decides
  // and they get 403; the third has a good cookie but declares one byte more and gets 413.
  const Case cases[] = {
      {"no cookie", "", "16777216", "403 Forbidden"},
      {"wrong cookie", "Cookie: " + server->cookie_name() + "=guess\r\n", "16777216", "403 Forbidden"},
      {"page, body over the cap", "Cookie: " + cookie + "\r\n", "16777217", "413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    const std::string head = "POST /ipc/invoke HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                             "\r\n" + c.cookie_header + "Content-Type: application/json\r\nContent-Length: " +
                             c.length + "\r\n\r\n";
    // Sends only 4096 bytes of the declared body and then nothing more, so a server that waits for
    // all of it never answers.
    asio::write(socket, asio::buffer(head + std::string(4096, ' ')));
    // Wait for the whole reply with a deadline; a server that reads the body
    // first answers nothing until the remaining 16 MB arrive.
    std::string reply;
    std::thread watchdog;
    std::atomic<bool> done{false};
    watchdog = std::thread([&] {
      // 1000 rounds of 10 ms give the server about 10 seconds. After that the shutdown makes the
      // blocking read below return, so a silent server fails the test instead of hanging it.
      for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      boost::system::error_code ignored;
      if (!done.load()) socket.shutdown(tcp::socket::shutdown_both, ignored);
    });
    boost::system::error_code ec;
    asio::streambuf buf;
    // Without a completion condition this reads until an error, so it returns only when the
    // connection ends. An orderly close gives eof; a reset would give another error.
    asio::read(socket, buf, ec);
    // Has to come before the join, which would otherwise wait out the watchdog's full 10 seconds.
    done.store(true);
    watchdog.join();
    reply.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    EXPECT_EQ(ec, asio::error::eof) << c.name;
    // The watchdog's own shutdown can end the read with eof as well, so it is this status line
    // that tells a real answer from a time-out.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.name << ": " << reply;
  }
  // The page itself is still served.
  EXPECT_EQ(page_invoke(R"({"cmd":"echo","args":{"a":1}})").body(), R"({"ok":true,"value":{"a":1}})");
}

TEST_F(UiServerTest, ConcurrentSlowCommandsDoNotHoldEachOtherUp) {
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      auto res = page_invoke(R"({"cmd":"double_later","args":{"n":)" + std::to_string(i) + "}}");
      // Each caller expects its own result, for example 6 for n = 3, so a reply delivered to the
      // wrong caller is not counted.
      if (res.body() == R"({"ok":true,"value":)" + std::to_string(2 * i) + "}") answered.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 6);
}

// A command answered "at once" that waits (on a file, a child program) holds
// up neither the other commands nor the page's event stream.
TEST_F(UiServerTest, AWaitingSyncCommandHoldsUpNoOtherCommand) {
  std::mutex mutex;
  std::condition_variable changed;
  // entered tells the test that the handler is running, and released lets the handler return. Both
  // are read and written only under mutex.
  bool entered = false, released = false;
  // The handler refers to this test's local variables, so the calling thread has to be joined
  // before they go out of scope.
  registry->add("wait", CommandKind::Sync, [&](const Json&, const app::CommandContext&) -> CommandResult {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, so the test can set released. The condition is checked first, so
    // a notification sent early is not missed.
    changed.wait(lock, [&] { return released; });
    return "done";
  });
  std::string waited;
  std::thread caller([&] { waited = page_invoke(R"({"cmd":"wait"})").body(); });
  {
    std::unique_lock lock(mutex);
    // echo is sent only once the other handler is known to be inside its wait; otherwise it could
    // be answered first and prove nothing.
    changed.wait(lock, [&] { return entered; });
  }
  // If the waiting command held up the server, this call would not return, because released is set
  // only after it. The result is checked after the join, when both replies are in.
  const std::string echoed = page_invoke(R"({"cmd":"echo","args":{"a":1}})").body();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  caller.join();
  EXPECT_EQ(echoed, R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(waited, R"({"ok":true,"value":"done"})");
}

TEST_F(UiServerTest, StreamsEventsToConnectedPages) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  asio::streambuf buf;
  open_event_stream(socket, buf);
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  // Drops the response head and the first comment, so that received starts with the first event.
  buf.consume(buf.size());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;

  // Inside the JSON text the line break is escaped, so it cannot end the data line. An event name
  // has no such escape: the break in the second name is removed, and "data: forged" becomes part
  // of the name instead of a line of its own.
  server->broadcast("mcp-agent-log", Json{{"agent", "you"}, {"message", "line\nbreak"}});
  server->broadcast("open-agent-access\ndata: forged", nullptr);
  std::string received;
  // The two events may arrive in one read or in several. The loop ends only when the second has
  // begun and the text ends with a blank line, so half an event does not stop it.
  while (received.find("event: open-agent-access") == std::string::npos ||
         !received.ends_with("\n\n")) {
    asio::read_until(socket, buf, "\n\n");
    received.append(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    buf.consume(buf.size());
  }
  EXPECT_EQ(received,
            "event: mcp-agent-log\ndata: {\"agent\":\"you\",\"message\":\"line\\nbreak\"}\n\n"
            "event: open-agent-accessdata: forged\ndata: null\n\n");
}

TEST_F(UiServerTest, StopEndsOpenEventStreams) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  asio::streambuf buf;
  open_event_stream(socket, buf);
  server->stop();
  boost::system::error_code ec;
  // The client sends nothing and does not close, so only the server can end this read. eof means
  // that stop() closed the stream in an orderly way.
  asio::read(socket, buf, ec);  // returns once the server side is gone
  EXPECT_EQ(ec, asio::error::eof);
  server->broadcast("ignored", nullptr);  // after stop: no effect, no crash
}

}  // namespace
