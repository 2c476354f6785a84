/*
 * Gives the serving and the pulling side of a record exchange one shared implementation. A served
 * request builds its JSON on a small thread pool, sends it as one answer frame and only then
 * reports success. A pull looks the device up in the database, dials it from its stored addresses
 * and runs the caller's parser on the frame before it closes the connection. Both sides rely on
 * stored device addresses, which are refreshed here when a device turns up at a new one.
 */
#include "device_sync/record_exchange.hpp"

#include <boost/asio/thread_pool.hpp>

#include "db/core/error.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/activity.hpp"
#include "device_sync/answer_frame.hpp"
#include "device_sync/protocols.hpp"
#include "util/console.hpp"

namespace device_sync {

namespace {

// Database reads stay off the endpoint's thread, which every transfer of the
// node shares.
boost::asio::thread_pool& record_pool() {
  // One pool for every handler made by record_server: work posted here runs at most two at a time,
  // and more waits its turn.
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace

// `phase` is kept as a view inside the handler, so its text must outlive the handler; a literal
// does. `build` runs on a pool thread, later than this call, so it must own what it captures.
ProtocolHandler record_server(std::string db_path, std::string kind, std::string_view phase,
                              std::function<std::expected<RecordAnswer, std::string>()> build,
                              OverCapRefusal over_cap) {
  ProtocolHandler serve = [kind, phase, build = std::move(build), over_cap = std::move(over_cap)](
                              std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    const std::string id = node_id_text(connection->remote_node_id());
    emit_sync_progress("serve", phase, "running", id, 0, 0);
    SyncProgressGuard guard(id, "serve", phase);
    auto answer = co_await build_keeping_alive(*connection, record_pool(), build);
    if (!answer) co_return std::unexpected(answer.error());
    if (over_cap && answer->json.size() > kMaxAnswerFrame) {
      (void)co_await connection->stopped();
      co_return std::unexpected(co_await over_cap(*connection, answer->json.size()));
    }
    if (auto served = co_await serve_answer_frame(*connection, kind, answer->json); !served) co_return served;
    util::console::out(kind + " request from " + id.substr(0, 10) + ": " + answer->served_line);
    // Reached only once the frame was served; each earlier return leaves the guard without
    // success.
    guard.succeed();
    co_return std::expected<void, std::string>{};
  };
  // `kind` can be moved here because the handler above took its own copy.
  return paired_server(std::move(db_path), std::move(kind), std::move(serve));
}

std::expected<NodeAddr, std::string> paired_device_address(const std::string& db_path, const std::string& device_id) {
  auto stored = db::paired_device_addresses(db_path, device_id);
  if (!stored) return std::unexpected(db::fmt_db_error_redacted(stored.error()));
  if (!*stored) return std::unexpected(device_id + " is not a currently-paired device");
  auto node_id = parse_node_id(device_id);
  if (!node_id) return std::unexpected("invalid device id: " + node_id.error());
  return node_addr_from_record(*node_id, (*stored)->relay_url, (*stored)->direct_addresses);
}

void watch_peer_addresses(const std::string& db_path, const std::string& device_id,
                          const std::optional<SocketAddress>& seen_from) {
  // Old addresses stay behind the new one (a device on two networks), up to a few.
  constexpr std::size_t kKept = 8;
  if (!seen_from) return;
  auto known = paired_device_address(db_path, device_id);
  if (!known || known->direct_addresses.empty()) return;
  // Only the host of `seen_from` is used. A device stored as host A port 4000 and seen from host B
  // port 51000 becomes B port 4000.
  const SocketAddress now(seen_from->address(), known->direct_addresses.begin()->port());
  if (known->direct_addresses.contains(now)) return;
  // The new address takes one of the eight places, so with eight stored ones the first seven stay
  // and the last drops out.
  std::vector<SocketAddress> addresses{now};
  for (const auto& address : known->direct_addresses)
    if (addresses.size() < kKept) addresses.push_back(address);
  const auto stored = encode_peer_addresses(addresses);
  (void)db::update_paired_device_addresses(db_path, device_id, stored.relay_url, stored.direct_addresses);
}

std::expected<void, std::string> fetch_record_answer(
    Endpoint& endpoint, const std::string& db_path, const std::string& device_id, std::string_view protocol,
    std::string_view kind, const std::function<std::expected<void, std::string>(std::string_view)>& parse) {
  auto peer = paired_device_address(db_path, device_id);
  if (!peer) return std::unexpected(peer.error());
  // The coroutine borrows `peer` and the arguments by reference, which holds because run blocks
  // until it has finished.
  return endpoint.run<std::expected<void, std::string>>([&]() -> asio::awaitable<std::expected<void, std::string>> {
    auto connection = co_await endpoint.connect(*peer, std::string(protocol));
    if (!connection)
      co_return std::unexpected("failed to connect: " + describe_dial_attempt(endpoint, *peer, connection.error()));
    auto payload = co_await read_answer_frame(**connection, kind);
    if (!payload) co_return std::unexpected(payload.error());
    // Parsing comes before the close, so code 0 goes out only for an answer that could be read.
    if (auto parsed = parse(*payload); !parsed) co_return parsed;
    co_await (*connection)->close(0, "done");
    co_return std::expected<void, std::string>{};
  });
}

}  // namespace device_sync
