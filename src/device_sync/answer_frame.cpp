/*
 * Carries one length-prefixed answer over a connection, with errors returned as text. The reader
 * finishes its empty request first, which the server awaits before it writes length and body
 * together. The server then finishes its side and waits for the peer to close, so the reader's
 * caller must close the connection for the server to return.
 */
#include "device_sync/answer_frame.hpp"

#include <fmt/format.h>

namespace device_sync {

asio::awaitable<std::expected<void, std::string>> serve_answer_frame(Connection& connection, std::string_view kind,
                                                                     std::string_view json) {
  // Whatever the request held, or how it ended, the answer is the same.
  (void)co_await connection.stopped();
  if (json.size() > kMaxAnswerFrame)
    co_return std::unexpected(
        fmt::format("{} answer of {} bytes exceeds the {}-byte cap", kind, json.size(), kMaxAnswerFrame));
  // The cap check above makes this narrowing lossless.
  const auto n = static_cast<std::uint32_t>(json.size());
  const char length[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  // Both parts are views: the caller must keep the bytes behind `json` alive across the
  // suspensions.
  const std::string_view parts[] = {std::string_view(length, 4), json};
  if (auto wrote = co_await connection.write_parts(parts); !wrote) co_return std::unexpected(wrote.error().text);
  if (auto finished = co_await connection.finish(); !finished) co_return std::unexpected(finished.error().text);
  if (auto received = co_await connection.closed_by_peer(); !received)
    co_return std::unexpected(received.error().text);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> read_answer_frame(Connection& connection,
                                                                           std::string_view kind) {
  if (auto finished = co_await connection.finish(); !finished) co_return std::unexpected(finished.error().text);
  auto length = co_await connection.read_exact(4);
  if (!length) co_return std::unexpected(fmt::format("reading {} length: {}", kind, length.error().text));
  const auto* b = reinterpret_cast<const unsigned char*>(length->data());
  // Bytes 2c 01 00 00 give 0x2c + (1 << 8) = 300. The top byte is widened first because 0x80 or
  // more shifted by 24 does not fit a signed int.
  const std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  // Checked before the payload read, so a peer's announced length cannot request more than the
  // cap; exactly the cap passes.
  if (n > kMaxAnswerFrame)
    co_return std::unexpected(
        fmt::format("{} payload exceeds the {}-byte cap (announced {} bytes)", kind, kMaxAnswerFrame, n));
  auto payload = co_await connection.read_exact(n);
  if (!payload) co_return std::unexpected(fmt::format("reading {} payload: {}", kind, payload.error().text));
  co_return std::move(*payload);
}

}  // namespace device_sync
