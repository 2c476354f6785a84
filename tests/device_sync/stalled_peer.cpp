// A paired device that has stalled: it pairs with the program whose pairing
// code it is given, then takes every sync connection and never answers.
// With --slow it is an honest device that works long instead: it answers
// the manifest, task and records requests (with nothing) after three sync
// timeouts of work, keeping the connection alive meanwhile.
//
//   sync_stalled_peer [--slow] '<pairing code>'
//
// Prints "stalled peer <node id> paired" once paired; ends when its standard
// input closes.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "device_sync/answer_frame.hpp"
#include "device_sync/blob_protocol.hpp"
#include "device_sync/endpoint.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/wire_records.hpp"
#include "util/hash.hpp"

using namespace device_sync;

// Answers with `answer` after three sync timeouts of work.
ProtocolHandler slow_answer(std::string answer) {
  static asio::thread_pool pool(3);
  return [answer](std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    const auto work = [answer] {
      std::this_thread::sleep_for(3 * sync_io_timeout());
      return answer;
    };
    const std::string json = co_await build_keeping_alive(*connection, pool, work);
    co_return co_await serve_answer_frame(*connection, "answer", json);
  };
}

int main(int argc, char** argv) {
  const bool slow = argc == 3 && std::string(argv[1]) == "--slow";
  if (argc != 2 && !slow) {
    std::cerr << "usage: sync_stalled_peer [--slow] '<pairing code>'\n";
    return 2;
  }
  auto code = pairing::parse_pairing_code(argv[argc - 1]);
  if (!code) {
    std::cerr << code.error() << "\n";
    return 2;
  }
  const ProtocolHandler stall = [](std::shared_ptr<Connection>) -> asio::awaitable<std::expected<void, std::string>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    boost::system::error_code ignored;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return std::expected<void, std::string>{};
  };
  std::map<std::string, ProtocolHandler> handlers;
  for (const auto name : {kManifestProtocol, kTaskSyncProtocol, kRecordsSyncProtocol, kBlobsProtocol, kBlobsBatchProtocol})
    handlers[std::string(name)] = stall;
  if (slow) {
    handlers[std::string(kManifestProtocol)] = slow_answer(write_manifest_answer({}));
    handlers[std::string(kTaskSyncProtocol)] = slow_answer(task_sync::write_payload({}));
    handlers[std::string(kRecordsSyncProtocol)] = slow_answer(records_sync::write_payload({}));
  }
  DeviceKey key{};
  const auto bytes = util::random_bytes(key.size());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  auto endpoint = Endpoint::bind(key, 0, handlers);
  if (!endpoint) {
    std::cerr << endpoint.error() << "\n";
    return 1;
  }
  auto& node = **endpoint;
  const auto verdict = node.run<std::string>([&]() -> asio::awaitable<std::string> {
    auto connection = co_await node.connect(code->address, std::string(kPairingProtocol));
    if (!connection) co_return "dial: " + connection.error();
    (void)co_await (*connection)->write(pairing::format_pairing_hello(code->secret, node.direct_addresses()));
    (void)co_await (*connection)->finish();
    (void)co_await (*connection)->stopped();
    const auto& close = (*connection)->peer_close();
    co_return close ? close->second : std::string("no answer");
  });
  if (verdict != "paired") {
    std::cerr << "pairing failed: " << verdict << "\n";
    return 1;
  }
  std::cout << "stalled peer " << node_id_text(node.node_id()) << " paired" << std::endl;
  while (std::getchar() != EOF) {
  }
  node.shutdown();
  return 0;
}
