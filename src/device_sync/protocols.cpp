/*
 * Wraps protocol handlers so that a connection is checked against the paired devices before the
 * wrapped handler sees it. The check runs on each connection, so a revocation counts from the next
 * one on. paired_server() builds on paired_only() by adding an address note between the check and
 * the handler.
 */
#include "device_sync/protocols.hpp"

#include "db/sync_store/paired_devices.hpp"
#include "device_sync/record_exchange.hpp"

namespace device_sync {

ProtocolHandler paired_only(std::string db_path, std::string kind, ProtocolHandler inner) {
  return [db_path = std::move(db_path), kind = std::move(kind), inner = std::move(inner)](
             std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    const std::string id = node_id_text(connection->remote_node_id());
    const auto paired = db::is_paired_device(db_path, id);
    if (!paired || !*paired) {
      co_await connection->close(1, "not a paired device");
      co_return std::unexpected("rejected " + kind + " request from unpaired device " + id);
    }
    co_return co_await inner(std::move(connection));
  };
}

ProtocolHandler paired_server(std::string db_path, std::string kind, ProtocolHandler inner) {
  // Copies db_path because the return below moves it. Running inside the gate, it notes no address
  // for a refused device.
  auto watched = [db_path, inner = std::move(inner)](
                     std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    watch_peer_addresses(db_path, node_id_text(connection->remote_node_id()), connection->remote_address());
    co_return co_await inner(std::move(connection));
  };
  return paired_only(std::move(db_path), std::move(kind), std::move(watched));
}

}  // namespace device_sync
