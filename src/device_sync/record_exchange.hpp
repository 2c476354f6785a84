#pragma once
// The exchange shared by task sync and records sync: the server's one answer
// to a paired device, and the pulling side's dial, read and close.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device_sync/endpoint.hpp"

namespace device_sync {

// What a server sends for one request, and what it reports once the peer
// has received it: "<kind> request from <short id>: <served_line>".
struct RecordAnswer {
  std::string json;
  std::string served_line;
};

// Behind the paired-device gate ("rejected <kind> request from unpaired
// device <id>"): sends the progress events of `phase` with role "serve",
// builds the answer off the endpoint's thread and serves it. `over_cap`, when
// given, refuses an answer above the frame cap before a byte is written: it
// gets the connection and the length and gives the handler's error text.
using OverCapRefusal = std::function<asio::awaitable<std::string>(Connection&, std::size_t)>;
ProtocolHandler record_server(std::string db_path, std::string kind, std::string_view phase,
                              std::function<std::expected<RecordAnswer, std::string>()> build,
                              OverCapRefusal over_cap = {});

// Where to dial a paired device, from its stored addresses: "<id> is not a
// currently-paired device", "invalid device id: <e>", or the address
// record's own refusal; a database error redacted.
[[nodiscard]] std::expected<NodeAddr, std::string> paired_device_address(const std::string& db_path,
                                                                         const std::string& device_id);

// Records where a paired device that has just connected can be reached: the
// address it connected from, with the port it listens on (a device keeps its
// sync port across restarts, so the stored one holds), added first to its
// stored addresses. A device whose address changed can then be dialled again
// without pairing anew. Nothing is stored without a known port.
void watch_peer_addresses(const std::string& db_path, const std::string& device_id,
                          const std::optional<SocketAddress>& seen_from);

// Dials the paired device on `protocol`, reads its one answer frame ("<kind>"
// in the frame's failure texts), hands the JSON to `parse` and closes with
// code 0 "done" once it parsed. Failures: "<id> is not a currently-paired
// device", "invalid device id: <e>", "failed to connect: <e with dial
// description>", the frame's texts, `parse`'s text. Blocking.
[[nodiscard]] std::expected<void, std::string> fetch_record_answer(
    Endpoint& endpoint, const std::string& db_path, const std::string& device_id, std::string_view protocol,
    std::string_view kind, const std::function<std::expected<void, std::string>(std::string_view)>& parse);

// fetch_record_answer with the answer read by `read` (a wire-record reader).
template <typename Payload>
[[nodiscard]] std::expected<Payload, std::string> fetch_record_payload(
    Endpoint& endpoint, const std::string& db_path, const std::string& device_id, std::string_view protocol,
    std::string_view kind, std::expected<Payload, std::string> (*read)(std::string_view)) {
  Payload payload;
  auto fetched = fetch_record_answer(endpoint, db_path, device_id, protocol, kind,
                                     [&](std::string_view json) -> std::expected<void, std::string> {
                                       auto parsed = read(json);
                                       if (!parsed) return std::unexpected(parsed.error());
                                       payload = std::move(*parsed);
                                       return {};
                                     });
  if (!fetched) return std::unexpected(fetched.error());
  return payload;
}

}  // namespace device_sync
