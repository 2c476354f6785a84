// Slow clients of other computers against the connector's HTTP serving (not
// part of make test): 1,100 connections that send half a request head and
// then nothing, while network access is off, and the latency of GET /health
// from this computer meanwhile. The server process has the common limit of
// 1,024 open files; the slow clients run in a child process of their own.
// Source addresses 127.0.0.2 and up stand for the other computers.
//
// Usage: slow_clients_bench [connections] [addresses]
// Prints, for the program's limits and for unbounded serving (no header
// timeout, no per-address bound: how the server behaved before), the /health
// latency before and during the attack, how many /health calls got no answer
// within 2 s, and how many slow connections were still open after 0.3 s and
// after 6 s (past the header timeout).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp_server/server.hpp"
#include "mcp_server/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connect_from(const std::string& from, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET /health on a fresh connection; its latency in ms, or -1 without a
// complete answer within 2 s.
double health_ms(std::uint16_t port) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(2);
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return -1;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  bool done = false;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      done = true;
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!done || reply.find("\"healthy\"") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  int unanswered = 0;
};

Latency measure(std::uint16_t port, int calls) {
  std::vector<double> ms;
  Latency out;
  for (int i = 0; i < calls; ++i) {
    const double t = health_ms(port);
    if (t < 0) {
      ++out.unanswered;
    } else {
      ms.push_back(t);
    }
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    out.p50 = ms[ms.size() / 2];
    out.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    out.max = ms.back();
  }
  return out;
}

// The child: opens the slow connections when told the port, reports how many
// it opened and how many the server still held after a moment and after the
// header timeout, then closes them when told to.
[[noreturn]] void slow_clients(int from_parent, int to_parent, int connections, int addresses) {
  std::uint16_t port = 0;
  while (::read(from_parent, &port, sizeof port) == sizeof port && port != 0) {
    std::vector<int> fds;
    const std::string half = "POST /mcp HTTP/1.1\r\nHost: 192.0.2.1:3001\r\nContent-Type: application/json\r\nX-Slow: ";
    for (int i = 0; i < connections; ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i % addresses);
      int fd = connect_from(from, port);
      if (fd < 0) continue;
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    auto held = [&fds] {
      int open = 0;
      for (int fd : fds) {
        pollfd pfd{fd, POLLIN, 0};
        char c;
        if (::poll(&pfd, 1, 0) == 0 || (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0)) ++open;
      }
      return open;
    };
    ::usleep(300'000);
    int report[2] = {static_cast<int>(fds.size()), held()};
    (void)::write(to_parent, report, sizeof report);
    char go = 0;
    (void)::read(from_parent, &go, 1);  // the parent has measured
    ::sleep(6);                         // past the header timeout
    const int later = held();
    (void)::write(to_parent, &later, sizeof later);
    (void)::read(from_parent, &go, 1);
    for (int fd : fds) ::close(fd);
    (void)::write(to_parent, &go, 1);
  }
  std::_Exit(0);
}

void print(const char* what, const Latency& l) {
  std::printf("  %-28s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  unanswered %d\n", what, l.p50, l.p99, l.max,
              l.unanswered);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 1100;
  const int addresses = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 1024);
  setrlimit(RLIMIT_NOFILE, &limit);
  const pid_t child = ::fork();
  if (child == 0) slow_clients(down[0], up[1], connections, addresses);
  limit.rlim_cur = 1024;
  setrlimit(RLIMIT_NOFILE, &limit);

  mcp_server::NETWORK_ACCESS_ALLOWED.store(false);
  auto state = std::make_shared<mcp_server::McpServerState>();
  state->sse_sessions = mcp_server::sse_sessions();
  std::printf("%d half-sent connections from %d addresses, network access off, /health from 127.0.0.1:\n",
              connections, addresses);
  for (const bool bounded : {true, false}) {
    net::ServerOptions options = mcp_server::connector_server_options(mcp_server::connector_router(state));
    options.is_local = [](std::string_view ip) { return ip == "127.0.0.1"; };
    if (!bounded) {
      options.limits.header_timeout = std::chrono::minutes(10);
      options.limits.max_connections_per_remote = 1'000'000;
      options.limits.max_remote_connections = 1'000'000;
      options.remote_served = nullptr;
    }
    auto server = net::HttpServer::bind("127.0.0.1:0", std::move(options));
    if (!server) {
      std::fprintf(stderr, "bind: %s\n", server.error().c_str());
      return 1;
    }
    (*server)->start();
    const std::uint16_t port = (*server)->port();
    std::printf("%s\n", bounded ? "with the program's limits:" : "unbounded (as before):");
    print("before", measure(port, 200));
    (void)::write(down[1], &port, sizeof port);
    int report[2] = {0, 0};
    (void)::read(up[0], report, sizeof report);
    // Few calls: each unanswered one waits 2 s.
    const Latency during = measure(port, 25);
    char go = 1;
    (void)::write(down[1], &go, 1);
    int still_held = 0;
    (void)::read(up[0], &still_held, sizeof still_held);
    print("during", during);
    std::printf("  slow connections: %d opened, %d still open after 0.3 s, %d after 6 s\n",
                report[0], report[1], still_held);
    (void)::write(down[1], &go, 1);
    (void)::read(up[0], &go, 1);
    (*server)->stop();
  }
  const std::uint16_t end = 0;
  (void)::write(down[1], &end, sizeof end);
  ::waitpid(child, nullptr, 0);
  return 0;
}
