/*
 * Carries framed byte streams between devices over TLS 1.3, where each side's certificate holds
 * its Ed25519 device key. Endpoint::bind prepares both TLS contexts and starts the listener and
 * one I/O thread. For each client accept_loop takes a place through admit, serve runs the
 * handshake and hands a Connection to the handler of the agreed protocol, and release gives the
 * place back. connect is the dialling side and compares the peer's key with the expected node id.
 * The place tables have no lock and belong to the I/O thread, so other threads post their changes
 * to it.
 */
#include "device_sync/endpoint.hpp"
#include "util/mutex.hpp"

#include <ifaddrs.h>
#include <sys/resource.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

namespace device_sync {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// This and the handshake limit are upper bounds: a shorter sync_io_timeout takes their place where
// they are used.
constexpr auto kConnectTimeout = 10s;
constexpr auto kHandshakeTimeout = 10s;
// How long close waits for the peer to hang up before it closes the socket itself. sync_io_timeout
// does not shorten it.
constexpr auto kCloseLinger = 2s;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// A self-signed certificate over the device key; its subject names the node id.
[[nodiscard]] std::expected<void, std::string> install_identity(SSL_CTX* ctx, const DeviceKey& key) {
  // The device key is the 32-byte seed, which is the raw private form OpenSSL expects for Ed25519.
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  X509Ptr cert(X509_new());
  if (!pkey || !cert) return std::unexpected(std::string("could not create the device certificate"));
  const std::string cn = node_id_text(node_id_of(key));
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The dates count from this call, as the certificate is made anew for each context.
  // accept_any_certificate on the other side does not judge them.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is a copy of the subject, so the CN entry must be in the name before this.
  X509_set_issuer_name(cert.get(), name);
  // Signing covers the fields set above and so comes after them. Ed25519 takes no separate digest,
  // hence the null. The context holds its own references, so both pointers can free theirs on
  // return.
  if (X509_set_pubkey(cert.get(), pkey.get()) != 1 || X509_sign(cert.get(), pkey.get(), nullptr) <= 0 ||
      SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1) {
    return std::unexpected(std::string("could not create the device certificate"));
  }
  return {};
}

// Any certificate passes the chain check: the identity is its key, which the
// caller compares after the handshake (TLS has proven the peer holds it).
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

// The certificate is a counted reference that X509Ptr frees, while the key is only borrowed from
// it and must not outlive it. A key of another type gives nothing, so it can never be taken for a
// node id.
std::optional<NodeId> peer_node_id(SSL* ssl) {
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return std::nullopt;
  EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
  if (!pkey || EVP_PKEY_id(pkey) != EVP_PKEY_ED25519) return std::nullopt;
  NodeId id;
  std::size_t len = id.size();
  if (EVP_PKEY_get_raw_public_key(pkey, id.data(), &len) != 1 || len != id.size()) return std::nullopt;
  return id;
}

[[nodiscard]] std::expected<void, std::string> configure(asio::ssl::context& tls, const DeviceKey& key) {
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // The second flag makes the server end a handshake in which the client shows no certificate; the
  // client side ignores it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  return install_identity(ctx, key);
}

// Server side of ALPN: the first name the client offers that is registered;
// none ends the handshake.
int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void* arg) {
  // arg is the endpoint's alpn_names_, which is filled in the constructor and must stay unchanged
  // while the context is in use.
  const auto& names = *static_cast<const std::vector<std::string>*>(arg);
  // The list holds names with a length byte before each: 02 'a' 'b' 01 'c' is read at i = 0 and i
  // = 3 and ends at 5. A length that runs past the end stops the search, which then fails like a
  // list without a match.
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    const std::string_view offered(reinterpret_cast<const char*>(in + i + 1), len);
    for (const auto& name : names) {
      if (name == offered) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The name is not zero-terminated, so its length must be used. Without an agreed protocol the
// result is empty.
std::string selected_protocol(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

// Little-endian, whatever the machine: 0x01020304 is written as 04 03 02 01. get_u32 is the
// inverse.
void put_u32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t get_u32(const unsigned char* in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

// The empty second field marks a failure of the transport, as opposed to a close frame from the
// peer; stopped tells the two apart by it.
StreamError io_error(const boost::system::error_code& ec) { return StreamError{ec.message(), std::nullopt}; }

SocketAddress unmapped(const tcp::endpoint& e) {
  const auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port()};
  }
  return e;
}

// Runs an operation with a deadline: the timer closes the socket when it fires.
template <typename Socket>
std::shared_ptr<asio::steady_timer> deadline(Socket& socket, std::chrono::steady_clock::duration after) {
  // The caller must hold on to the returned timer, since destroying it cancels the wait. Closing
  // the socket makes the pending operation end with an error, which is how the caller learns that
  // time ran out.
  auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), after);
  timer->async_wait([&socket](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
  return timer;
}

}  // namespace

// --- Connection -------------------------------------------------------------

std::expected<FrameHeader, std::string> decode_frame_header(std::span<const std::uint8_t, 5> bytes) {
  // The type byte comes first, then the length: 00 05 00 00 00 announces 5 data bytes. Lengths are
  // judged before anything of that size is read. A data frame may be empty (keep_alive sends one),
  // while a close frame needs at least the 4 bytes of its code.
  const std::uint32_t n = get_u32(bytes.data() + 1);
  switch (bytes[0]) {
    case 0:
      if (n > kMaxDataFrame) return std::unexpected(std::string("data frame over its cap"));
      return FrameHeader{FrameType::Data, n};
    case 1:
      if (n != 0) return std::unexpected(std::string("malformed finish frame"));
      return FrameHeader{FrameType::Finish, 0};
    case 2:
      if (n < 4 || n > kMaxCloseFrame) return std::unexpected(std::string("malformed close frame"));
      return FrameHeader{FrameType::Close, n};
    default:
      return std::unexpected(std::string("unknown frame type"));
  }
}

// Only a plain whole number of milliseconds from 1 to 86400000 (one day) counts. An empty text,
// "5s", 0 or a number too large to hold gives the default. The environment is read on each call,
// but a Connection keeps the value it was built with.
std::chrono::milliseconds sync_io_timeout() {
  constexpr std::chrono::milliseconds kDefault = 120s;
  const char* text = std::getenv("VELMORANT_SYNC_TIMEOUT_MS");
  if (!text) return kDefault;
  std::uint64_t ms = 0;
  const std::string_view view(text);
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), ms);
  if (view.empty() || ec != std::errc() || end != view.data() + view.size() || ms == 0 || ms > 86'400'000)
    return kDefault;
  return std::chrono::milliseconds(ms);
}

// The default of 120 s gives 15 s, as a quarter would be 30 s; a timeout of 8000 ms gives 2 s. A
// peer with the same setting thus hears several of them before its own deadline.
std::chrono::milliseconds keep_alive_interval() {
  return std::min<std::chrono::milliseconds>(15s, sync_io_timeout() / 4);
}

std::chrono::milliseconds pairing_hello_timeout() {
  return std::min<std::chrono::milliseconds>(10s, sync_io_timeout());
}

namespace {

// is_timeout recognises a timeout by this text, so the message must go on containing it.
constexpr std::string_view kTimedOutPrefix = "timed out after ";

// The failure of an operation that waited that long.
std::string timed_out_text(std::chrono::milliseconds waited) {
  // Whole seconds are written as such: 120000 gives "120 s", while 1500 stays "1500 ms".
  const auto ms = waited.count();
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return std::string(kTimedOutPrefix) + amount + " waiting for the device";
}

}  // namespace

// Searches the whole text, so an error that was given a prefix on its way up is still recognised.
bool is_timeout(std::string_view error) { return error.find(kTimedOutPrefix) != std::string_view::npos; }

// deadline_ takes its executor from stream_, so stream_ has to be declared before it in the class.
// The object must be owned by a shared_ptr, because the deadline reaches it through
// weak_from_this.
Connection::Connection(Stream stream, NodeId remote, std::string protocol)
    : stream_(std::move(stream)),
      deadline_(stream_.get_executor()),
      io_timeout_(sync_io_timeout()),
      remote_(remote),
      protocol_(std::move(protocol)) {}

// Each operation gets its own turn number, by which a late timer handler can tell that it belongs
// to an earlier one.
void Connection::arm_deadline() {
  const std::uint64_t turn = ++deadline_turn_;
  last_progress_ = std::chrono::steady_clock::now();
  wait_for_deadline(turn, last_progress_ + io_timeout_);
}

void Connection::wait_for_deadline(std::uint64_t turn, std::chrono::steady_clock::time_point at) {
  deadline_.expires_at(at);
  // The weak reference keeps a waiting timer from holding the connection alive.
  deadline_.async_wait([self = weak_from_this(), turn](const boost::system::error_code& ec) {
    if (ec) return;
    const auto connection = self.lock();
    // A deadline that fired just as its operation ended belongs to no one.
    if (!connection || connection->deadline_turn_ != turn) return;
    // Bytes moved since: the silence counts from the last of them.
    const auto due = connection->last_progress_ + connection->io_timeout_;
    // The timer is not moved for each piece of data; it checks when it fires. With a timeout of
    // 120 s and the last bytes at 100 s, it fires at 120 s, finds 220 s due and waits again.
    if (due > std::chrono::steady_clock::now()) {
      connection->wait_for_deadline(turn, due);
      return;
    }
    // Set before the close: the operation then fails with an ordinary socket error, and failure()
    // needs the flag to report a timeout instead.
    connection->timed_out_ = true;
    boost::system::error_code ignored;
    connection->stream_.lowest_layer().close(ignored);
  });
}

// Cancelling cannot call back a handler that is already queued. The new turn number makes such a
// handler do nothing.
void Connection::disarm_deadline() {
  ++deadline_turn_;
  deadline_.cancel();
}

StreamError Connection::failure(const boost::system::error_code& ec) const {
  if (timed_out_) return StreamError{timed_out_text(io_timeout_), std::nullopt};
  return io_error(ec);
}

// Runs one read or write under the silence deadline. There is a single deadline per connection, so
// a second operation started meanwhile would take it away from the first.
template <typename Operation>
asio::awaitable<boost::system::error_code> Connection::within(Operation operation) {
  boost::system::error_code ec;
  // The socket is already closed by then, so later operations fail at once with the same timeout
  // text.
  if (timed_out_) co_return asio::error::timed_out;
  arm_deadline();
  // Asked before each piece of the transfer: every piece that arrived or left
  // moves the deadline on.
  const auto progress = [this](const boost::system::error_code& error, std::size_t moved) {
    last_progress_ = std::chrono::steady_clock::now();
    return asio::transfer_all()(error, moved);
  };
  // redirect_error stores a failure in ec instead of throwing, so the deadline is disarmed after a
  // failed transfer as well.
  co_await operation(progress, asio::redirect_error(asio::use_awaitable, ec));
  disarm_deadline();
  co_return ec;
}

asio::awaitable<boost::system::error_code> Connection::read_within(asio::mutable_buffer buffer) {
  co_return co_await within(
      [&](auto progress, auto token) { return asio::async_read(stream_, buffer, progress, token); });
}

asio::awaitable<boost::system::error_code> Connection::write_within(asio::const_buffer buffer) {
  co_return co_await within(
      [&](auto progress, auto token) { return asio::async_write(stream_, buffer, progress, token); });
}

// Nothing once the socket is closed or the peer is gone.
std::optional<SocketAddress> Connection::remote_address() const {
  boost::system::error_code ec;
  const auto e = stream_.lowest_layer().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return unmapped(e);
}

namespace {

// Frames up to this size go to TLS together with what precedes them, in one
// record and one send; a larger body is handed over on its own.
constexpr std::size_t kCoalescedBytes = 64 * 1024;

void append_frame_header(std::string& out, std::uint8_t type, std::size_t length) {
  char header[5];
  header[0] = static_cast<char>(type);
  put_u32(header + 1, static_cast<std::uint32_t>(length));
  out.append(header, sizeof header);
}

}  // namespace

// Sends the queued frames, then the body straight from the caller's memory, which must stay valid
// until this returns. Nothing may be added to pending_ while it is being written, since the write
// refers to its storage.
asio::awaitable<StreamResult<void>> Connection::send_pending(std::string_view body) {
  if (!pending_.empty()) {
    const auto ec = co_await write_within(asio::buffer(pending_));
    // Cleared on failure too: part of it may have gone out, and sending it again would break the
    // framing.
    pending_.clear();
    if (ec) co_return std::unexpected(failure(ec));
  }
  if (!body.empty()) {
    if (const auto ec = co_await write_within(asio::buffer(body.data(), body.size())); ec)
      co_return std::unexpected(failure(ec));
  }
  co_return StreamResult<void>{};
}

// Success may mean only that the frame is queued, so a caller must end with send_pending. A body
// of 100 bytes adds 105 to pending_ and waits there; one of 65537 bytes is sent at once, after its
// header, without being copied.
asio::awaitable<StreamResult<void>> Connection::queue_frame(std::uint8_t type, std::string_view head,
                                                            std::string_view body) {
  append_frame_header(pending_, type, head.size() + body.size());
  pending_.append(head);
  if (body.size() > kCoalescedBytes) co_return co_await send_pending(body);
  pending_.append(body);
  if (pending_.size() > kCoalescedBytes) co_return co_await send_pending({});
  co_return StreamResult<void>{};
}

asio::awaitable<StreamResult<void>> Connection::write_frame(std::uint8_t type, std::string_view head,
                                                            std::string_view body) {
  if (auto queued = co_await queue_frame(type, head, body); !queued) co_return queued;
  co_return co_await send_pending({});
}

asio::awaitable<StreamResult<void>> Connection::write(std::string_view data) {
  const std::string_view parts[] = {data};
  co_return co_await write_parts(parts);
}

// Parts larger than kMaxDataFrame are split, since the reader refuses bigger frames. Small parts
// gather in pending_ and leave together with the last call; an empty part makes no frame.
asio::awaitable<StreamResult<void>> Connection::write_parts(std::span<const std::string_view> parts) {
  for (std::string_view data : parts) {
    while (!data.empty()) {
      const auto part = data.substr(0, kMaxDataFrame);
      if (auto queued = co_await queue_frame(0, {}, part); !queued) co_return queued;
      data.remove_prefix(part.size());
    }
  }
  co_return co_await send_pending({});
}

asio::awaitable<StreamResult<void>> Connection::finish() { co_return co_await write_frame(1, {}, {}); }

// An empty data frame. The reader skips it in next_frame, but its header has arrived, and the wait
// for the next one starts with a new deadline.
asio::awaitable<StreamResult<void>> Connection::keep_alive() { co_return co_await write_frame(0, {}, {}); }

// Reads headers until a data frame with bytes left, the peer's finish, or its
// close (returned as an error carrying code and reason).
asio::awaitable<StreamResult<void>> Connection::next_frame() {
  // Returns at once while the current frame has bytes left, as a header may be read only where one
  // frame ends and the next begins.
  while (data_left_ == 0 && !finished_) {
    unsigned char header[5];
    if (const auto ec = co_await read_within(asio::buffer(header)); ec) co_return std::unexpected(failure(ec));
    const auto frame = decode_frame_header(std::span<const std::uint8_t, 5>(header, 5));
    if (!frame) co_return std::unexpected(StreamError{frame.error(), std::nullopt});
    const std::uint32_t n = frame->length;
    switch (frame->type) {
      case FrameType::Data:
        data_left_ = n;
        break;
      case FrameType::Finish:
        finished_ = true;
        break;
      case FrameType::Close: {
        std::string body(n, '\0');
        if (const auto ec = co_await read_within(asio::buffer(body)); ec) co_return std::unexpected(failure(ec));
        // decode_frame_header has refused close frames under 4 bytes, so the code is present and
        // the reason may be empty.
        const std::uint32_t code = get_u32(reinterpret_cast<const unsigned char*>(body.data()));
        std::string reason = body.substr(4);
        // Keeps our own close from answering; peer_close_ is what closed_by_peer looks for.
        closed_ = true;
        peer_close_.emplace(code, reason);
        // Braces evaluate from left to right, so the message is built from reason before the pair
        // moves it away.
        co_return std::unexpected(StreamError{"connection closed by peer: " + reason + " (code " +
                                                  std::to_string(code) + ")",
                                              std::pair(code, std::move(reason))});
      }
    }
  }
  co_return StreamResult<void>{};
}

// Frame borders do not matter to the caller: for 10 bytes from frames of 4 and 8 it takes 4, then
// 6, and leaves 2 in data_left_ for the next read. Asking for 0 bytes returns without reading.
asio::awaitable<StreamResult<std::string>> Connection::read_exact(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    auto ready = co_await next_frame();
    if (!ready) co_return std::unexpected(ready.error());
    // The bytes gathered so far are lost to the caller; a finish exactly after the last wanted
    // byte is not noticed here.
    if (finished_) co_return std::unexpected(StreamError{"stream finished early", std::nullopt});
    const std::size_t take = std::min<std::size_t>(data_left_, n - out.size());
    const std::size_t at = out.size();
    out.resize(at + take);
    if (const auto ec = co_await read_within(asio::buffer(out.data() + at, take)); ec)
      co_return std::unexpected(failure(ec));
    data_left_ -= static_cast<std::uint32_t>(take);
  }
  co_return out;
}

asio::awaitable<StreamResult<std::string>> Connection::read_to_end(std::size_t limit) {
  std::string out;
  for (;;) {
    auto ready = co_await next_frame();
    if (!ready) co_return std::unexpected(ready.error());
    if (finished_) co_return out;
    // Judged by the announced length before the bytes are read, so the result never grows past the
    // limit. Exactly the limit is allowed.
    if (out.size() + data_left_ > limit) co_return std::unexpected(StreamError{"read limit exceeded", std::nullopt});
    auto part = co_await read_exact(data_left_);
    if (!part) co_return part;
    out += *part;
  }
}

// GCC 12 sees the coroutine frame that Asio's awaitable_frame_base::operator
// new takes from its recycling allocator freed by its sized operator delete
// and reports a mismatch; the pair is Asio's own and matches (a false
// positive of -Wmismatched-new-delete on inlined coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<StreamResult<void>> Connection::stopped() {
  // What the peer still sends is read and thrown away piece by piece, so its length costs no
  // memory.
  char sink[16384];
  for (;;) {
    auto ready = co_await next_frame();
    if (!ready) {
      // The peer's close after it has read everything is the normal end.
      if (ready.error().close) co_return StreamResult<void>{};
      co_return std::unexpected(ready.error());
    }
    if (finished_) co_return StreamResult<void>{};
    const std::size_t take = std::min<std::size_t>(data_left_, sizeof sink);
    if (const auto ec = co_await read_within(asio::buffer(sink, take)); ec) co_return std::unexpected(failure(ec));
    data_left_ -= static_cast<std::uint32_t>(take);
  }
}
#pragma GCC diagnostic pop

asio::awaitable<StreamResult<void>> Connection::closed_by_peer() {
  if (peer_close_) co_return StreamResult<void>{};
  // A finish already read ends only the peer's data; its close follows.
  finished_ = false;
  for (;;) {
    // stopped succeeds on a finish as well as on a close; only peer_close_ tells which it was.
    // After a finish the flag is cleared, because next_frame would otherwise return without
    // reading.
    auto drained = co_await stopped();
    if (!drained) co_return drained;
    if (peer_close_) co_return StreamResult<void>{};
    finished_ = false;
  }
}

asio::awaitable<void> Connection::close(std::uint32_t code, std::string_view reason) {
  if (closed_) co_return;
  // Set before the first wait, so a second call made meanwhile returns without sending another
  // frame.
  closed_ = true;
  char head[4];
  put_u32(head, code);
  (void)co_await write_frame(2, std::string_view(head, 4), reason.substr(0, kMaxCloseFrame - 4));
  // Half-close, then wait (briefly) for the peer to hang up: closing with
  // unread input would reset the connection and could drop the frame.
  auto& socket = stream_.next_layer();
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // From here the socket is read beneath TLS, because the bytes are only thrown away. The loop
  // ends when the peer hangs up or when the timer closes the socket after 2 s; if the shutdown
  // failed, it does not run at all.
  auto timer = deadline(socket, kCloseLinger);
  char sink[4096];
  while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  timer->cancel();
  socket.close(ec);
}

// --- Endpoint ---------------------------------------------------------------

Endpoint::Endpoint(const DeviceKey& key, std::map<std::string, ProtocolHandler> handlers)
    : server_tls_(asio::ssl::context::tls_server),
      client_tls_(asio::ssl::context::tls_client),
      node_id_(node_id_of(key)),
      handlers_(std::move(handlers)) {
  for (const auto& [name, handler] : handlers_) alpn_names_.push_back(name);
}

std::expected<std::shared_ptr<Endpoint>, std::string> Endpoint::bind(const DeviceKey& key, std::uint16_t port,
                                                                     std::map<std::string, ProtocolHandler> handlers,
                                                                     ConnectionLimits limits, PairedCheck paired) {
  // On an early error return the destructor runs shutdown, which finds no thread and does nothing.
  std::shared_ptr<Endpoint> endpoint(new Endpoint(key, std::move(handlers)));
  if (limits.total == 0) {
    // A total of 0 means a quarter of the process's descriptor limit, kept within 4 and 256: a
    // limit of 256 gives 64, one of 1024 gives 256.
    rlimit files{};
    const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    limits.total = static_cast<std::size_t>(std::clamp<rlim_t>(soft / 4, 4, 256));
  }
  // Also keeps the reserve from exceeding the total, which the subtraction in admit depends on. A
  // total of 256 reserves 32.
  if (limits.paired_reserved == 0 || limits.paired_reserved > limits.total) limits.paired_reserved = limits.total / 8;
  endpoint->limits_ = limits;
  endpoint->paired_ = std::move(paired);
  if (auto ok = configure(endpoint->server_tls_, key); !ok) return std::unexpected(ok.error());
  if (auto ok = configure(endpoint->client_tls_, key); !ok) return std::unexpected(ok.error());
  SSL_CTX_set_alpn_select_cb(endpoint->server_tls_.native_handle(), select_protocol, &endpoint->alpn_names_);
  // Must come last: it starts the thread that reads the limits, the paired check and the TLS
  // contexts without a lock.
  if (auto ok = endpoint->start(port); !ok) return std::unexpected(ok.error());
  return endpoint;
}

std::expected<void, std::string> Endpoint::start(std::uint16_t port) {
  boost::system::error_code ec;
  // Dual-stack where the system has IPv6, else IPv4 only.
  for (const auto& protocol : {tcp::v6(), tcp::v4()}) {
    // Each round starts with a fresh acceptor, so nothing of a failed IPv6 attempt is left for
    // IPv4.
    acceptor_.emplace(io_);
    acceptor_->open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor_->set_option(asio::ip::v6_only(false), ec);
    acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_->bind(tcp::endpoint(protocol, port), ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    // A taken port is reported as it is; the next round would only try the same port again for
    // IPv4.
    if (ec == asio::error::address_in_use) break;
  }
  if (ec) return std::unexpected(ec.message());
  // For port 0 the system picks one, so the real number is read back for direct_addresses.
  port_ = acceptor_->local_endpoint().port();
  // Queued before the thread starts, as io_.run() would return at once if it had no work.
  spawn([this]() { return accept_loop(); });
  thread_ = std::thread([this] { io_.run(); });
  return {};
}

Endpoint::~Endpoint() { shutdown(); }

void Endpoint::shutdown() {
  // Covers an endpoint that never started and a second call. Must not run on the I/O thread, which
  // would wait for itself below.
  if (!thread_.joinable()) return;
  // The listener closes on its own thread first, so no dial reaches a socket
  // that nobody serves any more.
  std::promise<void> closed;
  asio::post(io_, [this, &closed] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  // Coroutines still under way are not run to their end; they stay where they were suspended.
  io_.stop();
  thread_.join();
  stopped_.store(true);
}

// co_spawn keeps the function object as long as its coroutine runs, so what a lambda captured
// stays valid across its waits.
void Endpoint::spawn(std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(io_, std::move(body), asio::detached);
}

void Endpoint::set_error_sink(std::function<void(const std::string&)> sink) {
  util::MutexLock lock(sink_mutex_);
  sink_ = std::move(sink);
}

// The sink runs with the mutex held, so it must not call report or set_error_sink itself.
void Endpoint::report(const std::string& error) {
  util::MutexLock lock(sink_mutex_);
  if (sink_) sink_(error);
}

// Addresses are brought to the form admit looks up. The set belongs to the I/O thread, so the
// change takes effect a little after this returns.
void Endpoint::note_paired_addresses(const std::vector<asio::ip::address>& addresses) {
  std::vector<asio::ip::address> plain;
  for (const auto& address : addresses) plain.push_back(unmapped(tcp::endpoint(address, 0)).address());
  asio::post(io_, [this, plain = std::move(plain)] { paired_addresses_.insert(plain.begin(), plain.end()); });
}

// With a total of 256 and 32 reserved, addresses not known as paired hold at most 224 places, and
// the rest is open to paired ones. The limit per address applies to both. When full, a newcomer
// gets in only if a handshake can be ended for it.
std::optional<std::uint64_t> Endpoint::admit(const asio::ip::address& from) {
  if (const auto there = per_address_.find(from); there != per_address_.end() && there->second >= limits_.per_address)
    return std::nullopt;
  const bool paired_address = paired_addresses_.contains(from);
  const bool full = places_.size() >= limits_.total ||
                    (!paired_address && others_held_ >= limits_.total - limits_.paired_reserved);
  if (full && !take_a_handshake_place(from, paired_address)) return std::nullopt;
  ++per_address_[from];
  if (!paired_address) ++others_held_;
  // Numbers only grow, so the order of places_ is the order of age, and a late release cannot hit
  // a newer connection.
  const std::uint64_t place = next_place_++;
  // The flag is fixed here: the address may become a paired one later, and release must undo
  // exactly what was counted now.
  places_.emplace(place, Place{from, paired_address});
  return place;
}

bool Endpoint::take_a_handshake_place(const asio::ip::address& from, bool from_paired) {
  std::map<asio::ip::address, std::size_t> handshakes;
  for (const auto& [place, p] : places_)
    if (p.handshaking && !p.paired_address) ++handshakes[p.from];
  std::size_t most = 0;
  for (const auto& [address, n] : handshakes) most = std::max(most, n);
  if (most == 0) return false;
  const auto own = handshakes.find(from);
  // An unpaired newcomer needs fewer handshakes than the busiest address: against 3 it gets in
  // with 2 but not with 3. An address therefore cannot push out its own. A paired newcomer needs
  // only some handshake to end.
  if (!from_paired && most <= (own == handshakes.end() ? 0 : own->second)) return false;
  // The oldest handshake of the busiest addresses (places are in the order
  // they were taken, so equal counts are told apart by age alone), one whose
  // client has not said a word of TLS yet before one under way.
  const auto silent = [](const Place& p) { return !p.tls || SSL_get_state(p.tls) == TLS_ST_BEFORE; };
  const auto victim = [&](bool only_silent) {
    return std::find_if(places_.begin(), places_.end(), [&](const auto& held) {
      const Place& p = held.second;
      return p.handshaking && !p.paired_address && handshakes[p.from] == most && (!only_silent || silent(p));
    });
  };
  auto chosen = victim(true);
  if (chosen == places_.end()) chosen = victim(false);
  if (chosen == places_.end()) return false;
  const auto& [place, p] = *chosen;
  // Its handshake ends at once (or never starts), its coroutine after it.
  boost::system::error_code ignored;
  // The pending handshake fails on this, and serve then finds its place gone and returns. The
  // pointer is null when serve has not begun.
  if (p.socket) p.socket->close(ignored);
  // Comes before release, which erases the entry that p refers to.
  report("device-sync endpoint: closed a handshake from " + p.from.to_string() +
         " to make room for a connection from " + from.to_string());
  release(place);
  return true;
}

// Counts a connection against the limit for unpaired devices; release gives it back through the
// flag set here.
bool Endpoint::hold_as_unpaired(std::uint64_t place) {
  const auto held = places_.find(place);
  if (held == places_.end() || unpaired_held_ >= limits_.unpaired) return false;
  // One address holds at most a quarter of them, so one machine's clients
  // cannot keep a device that pairs from elsewhere out.
  const std::size_t share = std::max<std::size_t>(1, limits_.unpaired / 4);
  std::size_t from_there = 0;
  for (const auto& [other, p] : places_) from_there += p.unpaired && p.from == held->second.from;
  if (from_there >= share) return false;
  held->second.unpaired = true;
  ++unpaired_held_;
  return true;
}

// An unknown place is ignored. That happens in normal running: a connection pushed out by a
// newcomer is released there and again when its coroutine ends.
void Endpoint::release(std::uint64_t place) {
  const auto held = places_.find(place);
  if (held == places_.end()) return;
  if (held->second.unpaired) --unpaired_held_;
  if (!held->second.paired_address) --others_held_;
  // Dropped at zero, so the map holds only addresses with a connection.
  if (auto found = per_address_.find(held->second.from); found != per_address_.end() && --found->second == 0)
    per_address_.erase(found);
  places_.erase(held);
}

asio::awaitable<void> Endpoint::accept_loop() {
  constexpr auto kFirstPause = 50ms;
  constexpr std::chrono::milliseconds kLongestPause = 2s;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // shutdown closes the acceptor, which ends the loop here or, during a pause, at the check
    // after the wait.
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of descriptors: trying again at once would only spin. The
      // waiting connections stay queued in the kernel meanwhile.
      report("device-sync endpoint: accepting a connection failed (" + ec.message() + "); pausing accepts for " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()) + " ms");
      asio::steady_timer wait(io_, pause);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor_->is_open()) co_return;
      // The pauses run 50, 100, 200, 400, 800, 1600 and then 2000 ms; the next connection accepted
      // sets them back to 50.
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
      continue;
    }
    if (ec) continue;  // the client gave up before its connection was taken
    pause = kFirstPause;
    boost::system::error_code remote_ec;
    const auto from = socket.remote_endpoint(remote_ec);
    if (remote_ec) continue;
    const auto address = unmapped(from).address();
    const auto place = admit(address);
    if (!place) {
      socket.close(remote_ec);
      report("device-sync endpoint: refused a connection from " + address.to_string() +
             ": too many connections at once");
      continue;
    }
    asio::co_spawn(
        io_,
        [self = this, socket = std::move(socket), place = *place]() mutable -> asio::awaitable<void> {
          co_await self->serve(std::move(socket), place);
          // Released here and not in serve, so each early return there gives the place back too.
          self->release(place);
        },
        asio::detached);
  }
}

asio::awaitable<void> Endpoint::serve(tcp::socket socket, std::uint64_t place) {
  // Exchanges are small request/answer turns: without this, delayed
  // acknowledgements hold each turn back by tens of milliseconds.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  Connection::Stream stream(std::move(socket), server_tls_);
  // Looked up anew each time, since the entry can vanish while the coroutine is suspended in the
  // handshake.
  const auto held = [&] { return places_.find(place); };
  if (held() == places_.end()) co_return;  // its place was taken for a newcomer before it began
  // These pointers let take_a_handshake_place see how far the handshake is and end it.
  held()->second.socket = &stream.next_layer();
  held()->second.tls = stream.native_handle();
  boost::system::error_code ec;
  {
    auto timer = deadline(stream.lowest_layer(), std::min<std::chrono::steady_clock::duration>(kHandshakeTimeout, sync_io_timeout()));
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    timer->cancel();
  }
  // Its place was taken for a newcomer while the handshake ran.
  if (held() == places_.end()) co_return;
  // From here on the place cannot be taken for a newcomer. The pointers must go now, because the
  // stream is moved into the Connection below.
  held()->second.handshaking = false;
  held()->second.socket = nullptr;
  held()->second.tls = nullptr;
  if (ec) co_return;  // no registered protocol, no certificate, or no TLS at all
  const std::string protocol = selected_protocol(stream.native_handle());
  const auto remote = peer_node_id(stream.native_handle());
  const auto handler = handlers_.find(protocol);
  if (!remote || handler == handlers_.end()) co_return;
  // Without a paired check each device counts as paired and the limit for unpaired ones does not
  // apply.
  const bool paired = !paired_ || paired_(*remote);
  if (!paired && !hold_as_unpaired(place)) {
    report("device-sync endpoint: refused a connection from " + held()->second.from.to_string() +
           ": too many connections of unpaired devices at once");
    co_return;
  }
  const asio::ip::address from = held()->second.from;
  // A paired device's address keeps the reserved places from now on.
  if (paired_ && paired) paired_addresses_.insert(from);
  auto connection = std::make_shared<Connection>(std::move(stream), *remote, protocol);
  auto result = co_await handler->second(connection);
  if (!result) report(result.error());
  // A device that paired on this connection: its address, too.
  if (paired_ && !paired && result && paired_(*remote)) paired_addresses_.insert(from);
}

// Tries the addresses one after another in the order of the set and returns the first that passes;
// the error is that of the last one tried. Both arguments are taken by value, so they live as long
// as the coroutine.
asio::awaitable<std::expected<std::shared_ptr<Connection>, std::string>> Endpoint::connect(NodeAddr address,
                                                                                          std::string protocol) {
  std::string last_error = "no address to dial";
  for (const auto& target : address.direct_addresses) {
    Connection::Stream stream(io_, client_tls_);
    boost::system::error_code ec;
    {
      // One deadline covers both the TCP connect and the TLS handshake of this address.
      auto timer = deadline(stream.lowest_layer(), std::min<std::chrono::steady_clock::duration>(kConnectTimeout, sync_io_timeout()));
      co_await stream.lowest_layer().async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        boost::system::error_code nodelay_ec;
        stream.lowest_layer().set_option(tcp::no_delay(true), nodelay_ec);
        // ALPN wants a length byte before the name, so "ab" becomes 02 'a' 'b'. It travels in the
        // client's first message and must be set before the handshake.
        std::string alpn(1, static_cast<char>(protocol.size()));
        alpn += protocol;
        SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      }
      timer->cancel();
    }
    if (ec) {
      last_error = ec.message();
      continue;
    }
    const auto remote = peer_node_id(stream.native_handle());
    // The handshake accepts any certificate, so this comparison is what ties the connection to the
    // device that was meant.
    if (!remote || *remote != address.node_id) {
      last_error = "the device at " + socket_address_text(target) + " is not the device that was dialled";
      continue;
    }
    if (selected_protocol(stream.native_handle()) != protocol) {
      last_error = "the device does not serve " + protocol;
      continue;
    }
    co_return std::make_shared<Connection>(std::move(stream), *remote, protocol);
  }
  co_return std::unexpected(last_error);
}

// Loopback addresses are given only when there is no other. The sets remove duplicates and sort
// IPv4 before IPv6.
std::vector<SocketAddress> Endpoint::direct_addresses() const {
  std::set<SocketAddress> found;
  std::set<SocketAddress> loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* i = list; i; i = i->ifa_next) {
      // An interface may be listed without an address, so the pointer is checked first.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      asio::ip::address address;
      if (i->ifa_addr->sa_family == AF_INET) {
        asio::ip::address_v4::bytes_type b;
        // Both sides hold the address in network byte order, so the bytes are copied unchanged.
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        address = asio::ip::address_v4(b);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        const asio::ip::address_v6 v6(b);
        if (v6.is_link_local()) continue;  // unusable without its interface scope
        address = v6;
      } else {
        continue;
      }
      (address.is_loopback() ? loopback : found).insert(SocketAddress(address, port_));
    }
    ::freeifaddrs(list);
  }
  const auto& chosen = found.empty() ? loopback : found;
  return {chosen.begin(), chosen.end()};
}

}  // namespace device_sync
