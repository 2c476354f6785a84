// The HTTP server against clients that hold connections: the header timeout,
// the bounds on connections of other computers, one answer per connection
// while they are not served, and replies that come after the server is gone.
// Other computers are simulated by source addresses 127.0.0.2 and up, which
// these servers are told are not this computer.
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Client;

const std::string kRequest = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHalfRequest = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ";

struct Server {
  explicit Server(net::ServerOptions options) {
    if (!options.router) {
      options.router = [](const net::RequestHead&) { return net::Routed::respond(net::HttpResponse::text(200, "hi")); };
    }
    if (!options.is_local) options.is_local = [](std::string_view ip) { return ip == "127.0.0.1"; };
    auto bound = net::HttpServer::bind("127.0.0.1:0", std::move(options));
    EXPECT_TRUE(bound) << bound.error();
    server = std::move(*bound);
    server->start();
  }
  std::uint16_t port() const { return server->port(); }
  std::unique_ptr<net::HttpServer> server;
};

TEST(HttpServer, HeadsMustArriveWithinTheHeaderTimeoutButKeptAliveConnectionsMayIdle) {
  net::ServerOptions options;
  options.limits.header_timeout = 300ms;
  Server server(std::move(options));

  // Half a head, or nothing at all, from this computer or another: cut off.
  for (const std::string from : {"127.0.0.1", "127.0.0.2"}) {
    Client half(server.port(), from);
    half.send(kHalfRequest);
    Client silent(server.port(), from);
    EXPECT_TRUE(half.closed_by_server()) << from;
    EXPECT_TRUE(silent.closed_by_server()) << from;
    EXPECT_EQ(half.read(), "") << "no answer to a head that never ended";
  }

  // Between requests a kept-alive connection may wait longer than the header
  // timeout; a head that then starts must still finish in time.
  Client client(server.port());
  client.send(kRequest);
  EXPECT_NE(client.read("hi").find("200 OK"), std::string::npos);
  client.forget();
  std::this_thread::sleep_for(600ms);
  client.send(kRequest);
  EXPECT_NE(client.read("hi").find("200 OK"), std::string::npos);
  client.forget();
  client.send(kHalfRequest);
  EXPECT_TRUE(client.closed_by_server());
}

TEST(HttpServer, OtherComputersHoldOnlyABoundedNumberOfConnectionsAndThisOneIsAlwaysServed) {
  net::ServerOptions options;
  options.limits.max_connections_per_remote = 3;
  options.limits.max_remote_connections = 4;
  Server server(std::move(options));

  // One more than the bound from the same address: one is closed at once, unanswered.
  std::vector<std::unique_ptr<Client>> held;
  EXPECT_EQ(test_support::open_half_sent(held, server.port(), 4, "127.0.0.2"), 1u);
  std::erase_if(held, [](const auto& c) { return c->closed_by_server(std::chrono::milliseconds(0)); });
  ASSERT_EQ(held.size(), 3u);

  // Another address still gets in, up to the bound on all of them together.
  Client second(server.port(), "127.0.0.3");
  second.send(kRequest);
  EXPECT_NE(second.read("hi").find("200 OK"), std::string::npos);
  Client third(server.port(), "127.0.0.4");
  third.send(kRequest);
  EXPECT_TRUE(third.closed_by_server());
  EXPECT_EQ(third.read(), "");

  // This computer is served however many others hold connections.
  for (int i = 0; i < 5; ++i) {
    Client local(server.port());
    local.send(kRequest);
    EXPECT_NE(local.read("hi").find("200 OK"), std::string::npos);
  }

  // A connection that ends gives its place back.
  held.front()->close();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    Client again(server.port(), "127.0.0.2");
    again.send(kRequest);
    served = again.read("hi").find("200 OK") != std::string::npos;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(HttpServer, OtherComputersNotServedGetOneAnswerAndTheConnectionCloses) {
  std::atomic<bool> remote_served{false};
  net::ServerOptions options;
  options.remote_served = [&] { return remote_served.load(); };
  options.limits.header_timeout = 300ms;
  options.router = [](const net::RequestHead& head) {
    return net::Routed::read_body(1024, [head](net::BodyOutcome body) {
      return net::HttpResponse::text(200, head.path + ":" + body.body);
    });
  };
  Server server(std::move(options));
  const std::string post = "POST /notice HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nping";

  Client remote(server.port(), "127.0.0.2");
  remote.send(post);
  const std::string answer = remote.read("/notice:ping");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(remote.closed_by_server());

  // A body that never comes does not hold the connection past the header timeout.
  Client slow(server.port(), "127.0.0.2");
  slow.send("POST /notice HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\np");
  EXPECT_TRUE(slow.closed_by_server());

  // This computer keeps its connection; so do others once they are served.
  for (const std::string from : {"127.0.0.1", "127.0.0.2"}) {
    remote_served.store(from != "127.0.0.1");
    Client client(server.port(), from);
    for (int i = 0; i < 2; ++i) {
      client.forget();
      client.send(post);
      EXPECT_NE(client.read("/notice:ping").find("200 OK"), std::string::npos) << from;
    }
    EXPECT_FALSE(client.closed_by_server(100ms)) << from;
  }
}

// Body handlers run on the I/O thread that read their request while their
// connection has that thread to itself and an inline place is free; fewer
// places than I/O threads leave one free for new connections. Three I/O
// threads: the first connection's handler runs where it was read; of the next
// three connections two share a thread, so theirs go to the handler threads
// while the one alone runs where it was read; a fifth connection is still
// answered while all four handlers wait.
TEST(HttpServer, HandlersRunWhereTheirRequestWasReadWhileTheirConnectionHasTheThread) {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::thread::id> routed_on, handled_on;
  bool released = false;
  net::ServerOptions options;
  options.threads = 3;
  options.handler_threads = 2;
  options.inline_handlers = 3;  // more than the I/O threads leave
  options.router = [&](const net::RequestHead& head) {
    if (head.method != "POST") return net::Routed::respond(net::HttpResponse::text(200, "hi"));
    {
      std::lock_guard lock(mutex);
      routed_on[head.path] = std::this_thread::get_id();
    }
    return net::Routed::read_body(16, [&, path = head.path](net::BodyOutcome) {
      std::unique_lock lock(mutex);
      handled_on[path] = std::this_thread::get_id();
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return net::HttpResponse::text(200, "slow");
    });
  };
  Server server(std::move(options));
  auto post = [](const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  };
  auto wait_handled = [&](const std::string& path) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return handled_on.contains(path); });
  };
  // The handlers end however the test does, so that the server can stop.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~Release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  } release{mutex, changed, released};
  // A connection is seated on its thread once it has been answered.
  auto seated = [](Client& client) {
    client.send(kRequest);
    EXPECT_NE(client.read("hi").find("200 OK"), std::string::npos);
    client.forget();
  };
  Client first(server.port());
  seated(first);
  first.send(post("/first"));
  ASSERT_TRUE(wait_handled("/first"));
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<Client>(server.port()));
    seated(*others.back());
  }
  const std::string paths[] = {"/a", "/b", "/c"};
  for (int i = 0; i < 3; ++i) {
    others[i]->send(post(paths[i]));
    ASSERT_TRUE(wait_handled(paths[i])) << paths[i] << " waits behind another connection's handler";
  }
  Client plain(server.port());
  plain.send(kRequest);
  const std::string answer = plain.read("hi");
  std::map<std::string, std::thread::id> routed, handled;
  {
    std::lock_guard lock(mutex);
    routed = routed_on;
    handled = handled_on;
    released = true;
  }
  changed.notify_all();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(first.read("slow").find("200 OK"), std::string::npos);
  for (auto& other : others) EXPECT_NE(other->read("slow").find("200 OK"), std::string::npos);
  EXPECT_EQ(handled["/first"], routed["/first"]);
  EXPECT_NE(routed["/a"], routed["/first"]);
  int inline_runs = 0;
  for (const auto& path : paths) {
    const auto sharers = std::count_if(std::begin(paths), std::end(paths),
                                       [&](const std::string& p) { return routed[p] == routed[path]; });
    EXPECT_EQ(handled[path] == routed[path], sharers == 1) << path;
    inline_runs += handled[path] == routed[path];
  }
  EXPECT_EQ(inline_runs, 1);
}

TEST(HttpServer, AReplyThatComesAfterTheServerIsGoneIsDropped) {
  std::mutex mutex;
  std::vector<net::Reply> pending;
  net::ServerOptions options;
  options.router = [&](const net::RequestHead&) {
    return net::Routed::read_body_later(16, [&](net::BodyOutcome, net::Reply reply) {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(reply));
    });
  };
  auto server = std::make_unique<Server>(std::move(options));
  Client client(server->port());
  client.send(kRequest);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!pending.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server.reset();
  EXPECT_TRUE(client.closed_by_server());
  std::lock_guard lock(mutex);
  ASSERT_EQ(pending.size(), 1u);
  pending.front()(net::HttpResponse::text(200, "late"));  // no effect, no crash
  pending.clear();
}

TEST(HttpTypes, QueryParametersAndSecretComparison) {
  struct Case {
    std::string query, key;
    std::optional<std::string> value;
  };
  const Case cases[] = {{"token=abc", "token", "abc"},
                        {"a=1&token=x%20y&token=2", "token", "x%20y"},
                        {"token", "token", std::nullopt},
                        {"pairing_code&pairing_code=c0de", "pairing_code", "c0de"},
                        {"token=", "token", ""},
                        {"tokens=1&atoken=2", "token", std::nullopt},
                        {"", "token", std::nullopt},
                        {"a=b=c", "a", "b=c"}};
  for (const auto& c : cases) {
    auto got = net::query_param(c.query, c.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value) << c.query;
  }
  EXPECT_TRUE(net::constant_time_equal("s3cret", "s3cret"));
  EXPECT_FALSE(net::constant_time_equal("s3cret", "s3creT"));
  EXPECT_FALSE(net::constant_time_equal("s3cret", "s3cre"));
  EXPECT_TRUE(net::constant_time_equal("", ""));
}

}  // namespace
