/*
 * Pairs two devices over one connection, with both halves of the exchange here. The server half
 * reads a hello, lets the device in if it is known or shows the window's secret, and answers
 * through the code of its close frame. The dialling half builds that hello from a pairing code and
 * waits for the frame. After a success each side has the other's id in its own database.
 */
#include "device_sync/pairing_protocol.hpp"

#include "db/core/error.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/protocols.hpp"
#include "util/console.hpp"

namespace device_sync {

// The window is held by reference, so it must outlive the handler. A database error while looking
// the device up counts as not paired, and the device then needs the secret.
ProtocolHandler pairing_protocol(std::string db_path, pairing::PairingWindow& window) {
  return [db_path = std::move(db_path), &window](
             std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    const std::string id = node_id_text(connection->remote_node_id());
    const bool paired = db::is_paired_device(db_path, id).value_or(false);
    // A hello over its cap is refused unread, and one that does not come
    // soon is refused too: any TLS client gets this far, paired or not.
    connection->set_io_timeout(pairing_hello_timeout());
    // A failed read is not fatal here: it leaves `hello` empty, which still admits a device that
    // is already paired.
    const auto text = co_await connection->read_to_end(pairing::kMaxHelloLength);
    connection->set_io_timeout(sync_io_timeout());
    const auto hello = text ? pairing::parse_pairing_hello(*text) : std::nullopt;
    // admit() runs only for a device that is not paired, so a known one that reconnects does not
    // use up the secret. A malformed hello from an unknown device is refused without asking the
    // window.
    if (!paired && !(hello && window.admit(hello->secret))) {
      co_await connection->close(1, "not paired and no pairing window open");
      co_return std::unexpected("rejected connection from unpaired device " + id + " \u2014 no pairing window open");
    }
    // The dialler's own addresses let this side dial it back; none sent keeps
    // what was stored.
    const auto stored = encode_peer_addresses(hello ? hello->addresses : std::vector<SocketAddress>{});
    // Recorded before the close, so the dialler never gets code 0 for a device this side failed to
    // store.
    if (auto recorded = db::upsert_paired_device(db_path, id, std::nullopt, stored.relay_url, stored.direct_addresses);
        !recorded) {
      co_return std::unexpected("failed to record paired device: " + db::fmt_db_error_redacted(recorded.error()));
    }
    co_await connection->close(0, "paired");
    util::console::out("device-sync inbound pairing handshake complete: " + id + " (" +
                       (paired ? "reconnected" : "paired") + ")");
    co_return std::expected<void, std::string>{};
  };
}

std::expected<util::Json, std::string> pair_with_code(Endpoint& endpoint, const std::string& db_path,
                                                      const std::string& code, const std::optional<std::string>& label) {
  auto parsed = pairing::parse_pairing_code(code);
  if (!parsed) return std::unexpected(parsed.error());
  const std::vector<SocketAddress> addresses(parsed->address.direct_addresses.begin(),
                                             parsed->address.direct_addresses.end());
  const auto stored = encode_peer_addresses(addresses);
  const std::string id = node_id_text(parsed->address.node_id);

  // The server's verdict arrives as its close frame.
  auto verdict = endpoint.run<std::expected<void, std::string>>(
      [&]() -> asio::awaitable<std::expected<void, std::string>> {
        auto connection = co_await endpoint.connect(parsed->address, std::string(kPairingProtocol));
        if (!connection) co_return std::unexpected("failed to connect: " + connection.error());
        const auto hello = pairing::format_pairing_hello(parsed->secret, endpoint.direct_addresses());
        if (auto sent = co_await (*connection)->write(hello); !sent) {
          co_return std::unexpected("failed to connect: " + sent.error().text);
        }
        // Ends the data, which the server's read_to_end() waits for before it can judge the hello.
        if (auto sent = co_await (*connection)->finish(); !sent) {
          co_return std::unexpected("failed to connect: " + sent.error().text);
        }
        auto end = co_await (*connection)->stopped();
        // The close frame decides before `end` does. Code 0 is success, and code 1 gives "pairing
        // refused: " with the server's reason. Without a frame the result is "no answer" when the
        // wait itself succeeded, else its error text.
        const auto& close = (*connection)->peer_close();
        if (close && close->first == 0) co_return std::expected<void, std::string>{};
        if (close) co_return std::unexpected("pairing refused: " + close->second);
        co_return std::unexpected("failed to connect: " + (end ? std::string("no answer") : end.error().text));
      });
  if (!verdict) return std::unexpected(verdict.error());
  if (auto recorded = db::upsert_paired_device(db_path, id, label, stored.relay_url, stored.direct_addresses);
      !recorded) {
    return std::unexpected("failed to record paired device: " + db::fmt_db_error_redacted(recorded.error()));
  }
  // The device connects from where it is reached, most likely.
  std::vector<asio::ip::address> reached;
  // Only the IP is kept, since the peer's outgoing port need not be its listening port.
  for (const auto& address : addresses) reached.push_back(address.address());
  endpoint.note_paired_addresses(reached);
  util::console::out("paired with device " + id);
  util::Json answer = util::Json::object();
  answer["device_id"] = id;
  return answer;
}

}  // namespace device_sync
