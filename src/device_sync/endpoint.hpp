#pragma once
// The device-sync endpoint: TLS 1.3 over TCP. The device identity key signs a
// self-signed Ed25519 certificate; both sides present theirs. A dialler
// accepts the server only when its certificate key is the node id it dialled;
// the server's remote node id is the key of the client's certificate.
//
// The protocol name is the TLS ALPN value and only registered names are
// admitted. One TCP connection carries one exchange. Over TLS every frame is
// 1 byte type, a 4-byte little-endian length n, then n bytes: 0 data,
// 1 finish (end of the send side, n = 0), 2 close (4-byte little-endian code,
// then the reason; the sender then ends the connection).
//
// Thread-safety: the endpoint runs its own I/O thread; connections are used
// from coroutines on that thread only. bind(), run() and shutdown() may be
// called from any other thread.
#include <utility>  // Boost.Asio's awaitable needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "device_sync/device_key.hpp"
#include "device_sync/device_pairing_code.hpp"
#include "util/expected.hpp"
#include "util/mutex.hpp"

namespace device_sync {

namespace asio = boost::asio;

// A failed stream operation; `close` holds the peer's code and reason when
// the peer closed the connection with a close frame.
struct StreamError {
  std::string text;
  std::optional<std::pair<std::uint32_t, std::string>> close;
};
template <typename T>
using StreamResult = util::Expected<T, StreamError>;

// Largest data frame a receiver accepts (senders split larger writes); a
// header announcing more is refused before any buffer is allocated for it.
inline constexpr std::uint32_t kMaxDataFrame = 1u << 20;

// How long a read or write of a sync connection may go without moving a byte:
// VELMORANT_SYNC_TIMEOUT_MS when it holds a positive whole number of
// milliseconds, else two minutes. A transfer that keeps moving bytes may take
// longer; a server that works long before it answers sends keep-alives.
std::chrono::milliseconds sync_io_timeout();
// How often a server that is still working on its answer sends a keep-alive:
// a quarter of this device's sync timeout, at most 15 s, so a dialler whose
// deadline is the default (or anything from 15 s, or this device's own) never
// sees the silence it ends.
std::chrono::milliseconds keep_alive_interval();
// How long an unpaired dialler may take to send its pairing hello: ten
// seconds, or the sync timeout when that is shorter.
std::chrono::milliseconds pairing_hello_timeout();
// Tells the failure of an operation that waited that long ("timed out after
// <d> waiting for the device"), or one that carries it, from others.
bool is_timeout(std::string_view error);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  Connection(Stream stream, NodeId remote, std::string protocol);

  const NodeId& remote_node_id() const { return remote_; }
  const std::string& protocol() const { return protocol_; }
  // Each read and write fails once it has gone this long without moving a
  // byte (the connection is closed then); sync_io_timeout() unless changed.
  void set_io_timeout(std::chrono::milliseconds timeout) { io_timeout_ = timeout; }
  std::optional<SocketAddress> remote_address() const;

  asio::awaitable<StreamResult<void>> write(std::string_view data);
  // Writes each part as data, as write() would one after the other, but
  // hands small frames to TLS together (fewer records and sends).
  asio::awaitable<StreamResult<void>> write_parts(std::span<const std::string_view> parts);
  asio::awaitable<StreamResult<void>> finish();
  // An empty data frame: it tells a reader waiting for the answer that this
  // side is still working, and a reader of any version passes over it.
  asio::awaitable<StreamResult<void>> keep_alive();
  // Exactly n bytes of data; the peer's finish before then is an error.
  asio::awaitable<StreamResult<std::string>> read_exact(std::size_t n);
  // Data up to the peer's finish; more than `limit` bytes is an error.
  asio::awaitable<StreamResult<std::string>> read_to_end(std::size_t limit);
  // Waits until the peer has finished its send side or closed, discarding data.
  asio::awaitable<StreamResult<void>> stopped();
  // After this side's answer: waits for the peer's close frame (the peer has
  // read everything), discarding anything else it sends; a connection that
  // ends without one is an error.
  asio::awaitable<StreamResult<void>> closed_by_peer();
  // Sends the close frame and ends the connection. The peer reads the code
  // and reason; this side waits briefly for the peer to hang up so the frame
  // is not lost to a reset.
  asio::awaitable<void> close(std::uint32_t code, std::string_view reason);
  // The code and reason of the peer's close frame, once one was read.
  const std::optional<std::pair<std::uint32_t, std::string>>& peer_close() const { return peer_close_; }

 private:
  asio::awaitable<StreamResult<void>> next_frame();
  asio::awaitable<StreamResult<void>> write_frame(std::uint8_t type, std::string_view head, std::string_view body);
  // Adds a frame to pending_. A body too large to gather goes out at once,
  // after what is pending; so do the frames gathered once they pass the
  // gathering size.
  asio::awaitable<StreamResult<void>> queue_frame(std::uint8_t type, std::string_view head, std::string_view body);
  // Sends the frames gathered in pending_, then `body` (the rest of the last
  // frame) when given.
  asio::awaitable<StreamResult<void>> send_pending(std::string_view body);
  // Runs one read or write (given the completion condition that notes its
  // progress, and the completion token) with the deadline armed.
  template <typename Operation>
  asio::awaitable<boost::system::error_code> within(Operation operation);
  // Reads exactly the buffer's bytes, or writes them, failing only after
  // io_timeout_ without a byte moved.
  asio::awaitable<boost::system::error_code> read_within(asio::mutable_buffer buffer);
  asio::awaitable<boost::system::error_code> write_within(asio::const_buffer buffer);
  // Starts and stops the deadline of one operation. The deadline falls
  // io_timeout_ after the last progress of the operation.
  void arm_deadline();
  void disarm_deadline();
  void wait_for_deadline(std::uint64_t turn, std::chrono::steady_clock::time_point at);
  StreamError failure(const boost::system::error_code& ec) const;

  Stream stream_;
  asio::steady_timer deadline_;
  std::chrono::milliseconds io_timeout_;
  std::uint64_t deadline_turn_ = 0;  // which operation the armed deadline belongs to
  std::chrono::steady_clock::time_point last_progress_;  // the armed operation's last byte moved
  bool timed_out_ = false;
  NodeId remote_;
  std::string protocol_;
  std::string pending_;          // frame bytes not handed to TLS yet
  std::uint32_t data_left_ = 0;  // bytes of the current data frame not read yet
  bool finished_ = false;        // the peer's finish frame was read
  bool closed_ = false;
  std::optional<std::pair<std::uint32_t, std::string>> peer_close_;
};

using ProtocolHandler = std::function<asio::awaitable<std::expected<void, std::string>>(std::shared_ptr<Connection>)>;

// How many accepted connections the endpoint serves at once, from one remote
// address and in all; one more is closed as soon as it is accepted, before
// any TLS. A total of 0 takes a quarter of the process's open-file limit (at
// most 256), so what remote devices hold always leaves most descriptors to
// the database, the watcher and the connector.
//
// Who dials is known only once the TLS handshake has shown the client's
// certificate. Until then a connection may give way: when all places are
// taken, a newcomer from an address with fewer handshakes under way than
// another address has closes a handshake of the busiest addresses, the
// oldest among them (so no address is singled out by its value), and one
// whose client has sent nothing yet before one under way. The
// addresses of paired devices (noted at pairing, stored with the device, or
// seen connecting with its certificate) keep `paired_reserved` places that
// no other address takes (0: an eighth of the total), and a newcomer from
// one of them may close a handshake of any other address. Once the
// certificate is seen, devices that are not paired hold at most `unpaired`
// places together and one address at most a quarter of those; one more is
// closed at once. So clients that are not paired, however many and however
// fast they dial, from one address or many, leave room for a paired device's
// handshake and its exchange, and for a device that pairs.
struct ConnectionLimits {
  std::size_t per_address = 64;
  std::size_t total = 0;
  std::size_t unpaired = 16;
  std::size_t paired_reserved = 0;
};

// Whether a device, by its node id, is paired with this one. Called on the
// endpoint's thread once per connection whose handshake succeeded.
using PairedCheck = std::function<bool(const NodeId&)>;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Listens on `port` (0: a free port) on every address. Handlers run as
  // coroutines of their own, one per accepted connection. Without `paired`
  // every device counts as paired for the limits.
  [[nodiscard]] static std::expected<std::shared_ptr<Endpoint>, std::string> bind(
      const DeviceKey& key, std::uint16_t port, std::map<std::string, ProtocolHandler> handlers,
      ConnectionLimits limits = {}, PairedCheck paired = {});
  ~Endpoint();

  const NodeId& node_id() const { return node_id_; }
  std::uint16_t port() const { return port_; }
  // The listening port on each interface address (loopback only when it is
  // the only one), ordered.
  std::vector<SocketAddress> direct_addresses() const;

  // Dials the node at its addresses in order with one protocol name.
  asio::awaitable<std::expected<std::shared_ptr<Connection>, std::string>> connect(NodeAddr address,
                                                                                   std::string protocol);

  // Addresses paired devices are reached at (or connect from): their
  // connections keep the reserved places. Any thread.
  void note_paired_addresses(const std::vector<asio::ip::address>& addresses);

  // Handler failures, refused connections and accept pauses go here
  // (nothing is printed by default).
  void set_error_sink(std::function<void(const std::string&)> sink);

  // Runs a coroutine on the endpoint's thread and waits for its result.
  // Once the endpoint is shut down nothing runs any more: a call then (or one
  // whose work the shutdown cut off) answers "the device-sync endpoint is
  // closed" instead of waiting for ever. Never call from the endpoint's own
  // thread.
  template <typename T>
  T run(std::function<asio::awaitable<T>()> body) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    if (!stopped_.load()) {
      spawn([body = std::move(body), done]() -> asio::awaitable<void> { done->set_value(co_await body()); });
    }
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stopped_.load() && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if constexpr (std::is_constructible_v<T, std::unexpected<std::string>>) {
          return std::unexpected(std::string("the device-sync endpoint is closed"));
        } else {
          throw std::runtime_error("the device-sync endpoint is closed");
        }
      }
    }
    return result.get();
  }
  bool stopped() const { return stopped_.load(); }

  void shutdown();
  asio::io_context& io() { return io_; }

 private:
  Endpoint(const DeviceKey& key, std::map<std::string, ProtocolHandler> handlers);
  [[nodiscard]] std::expected<void, std::string> start(std::uint16_t port);
  void spawn(std::function<asio::awaitable<void>()> body);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::uint64_t place);
  void report(const std::string& error);
  // Counts an accepted connection against the limits and gives it a place;
  // none when it is one too many. Endpoint's thread only, as are the others
  // below.
  std::optional<std::uint64_t> admit(const asio::ip::address& from);
  // Closes the oldest handshake among the addresses with the most
  // handshakes under way (of other devices' addresses only: a paired
  // device's handshake never gives way), when that is more than `from` has
  // or `from` is a paired device's; whether one was closed.
  bool take_a_handshake_place(const asio::ip::address& from, bool from_paired);
  // Counts a connection whose device is not paired among those; false when
  // their places are all taken.
  bool hold_as_unpaired(std::uint64_t place);
  // Gives a place back (nothing when it was taken away already).
  void release(std::uint64_t place);

  // One accepted connection while it is served.
  struct Place {
    asio::ip::address from;
    bool paired_address = false;              // from an address of a paired device
    bool handshaking = true;                  // its certificate is not seen yet
    asio::ip::tcp::socket* socket = nullptr;  // while the TLS handshake runs
    SSL* tls = nullptr;                       // the same
    bool unpaired = false;
  };

  asio::io_context io_;
  asio::ssl::context server_tls_;
  asio::ssl::context client_tls_;
  NodeId node_id_{};
  std::uint16_t port_ = 0;
  std::map<std::string, ProtocolHandler> handlers_;
  std::vector<std::string> alpn_names_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  ConnectionLimits limits_;
  PairedCheck paired_;
  std::map<std::uint64_t, Place> places_;                 // in order of acceptance; endpoint's thread only
  std::uint64_t next_place_ = 0;                          // endpoint's thread only
  std::size_t unpaired_held_ = 0;                         // endpoint's thread only
  std::size_t others_held_ = 0;  // places from addresses not of paired devices; endpoint's thread only
  std::set<asio::ip::address> paired_addresses_;          // endpoint's thread only
  std::map<asio::ip::address, std::size_t> per_address_;  // endpoint's thread only
  util::Mutex sink_mutex_;
  std::function<void(const std::string&)> sink_ GUARDED_BY(sink_mutex_);
  std::thread thread_;
  std::atomic<bool> stopped_{false};  // set once the endpoint's thread has ended
};

// For tests: not for other modules.
// Largest close frame a receiver accepts, refused like kMaxDataFrame.
inline constexpr std::uint32_t kMaxCloseFrame = 4 + 1024;

enum class FrameType : std::uint8_t { Data = 0, Finish = 1, Close = 2 };
struct FrameHeader {
  FrameType type;
  std::uint32_t length;
};
// Reads a 5-byte frame header and refuses one whose length breaks its type's
// rule (data over kMaxDataFrame, finish not empty, close shorter than its code
// or over kMaxCloseFrame) or whose type is unknown, so nothing is allocated
// for a frame that would be refused.
[[nodiscard]] std::expected<FrameHeader, std::string> decode_frame_header(std::span<const std::uint8_t, 5> bytes);

}  // namespace device_sync
