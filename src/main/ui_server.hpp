#pragma once
// The UI server: the window shell's loopback HTTP server. It serves the
// embedded UI assets (HTML with the content-security policy), answers
// POST /ipc/invoke {cmd, args} through the command registry with
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}, and streams UI
// events as server-sent events on GET /ipc/events.
//
// Only its own pages get in: every request must name the server's address
// (Host "127.0.0.1:<port>", and Origin "http://127.0.0.1:<port>" when sent,
// always on POST) and carry the per-launch secret. The secret reaches the page
// once in the launch address (/?token=<secret>); the server trades it for an
// HttpOnly SameSite=Strict cookie and redirects to the address without it.
// These checks are made on the request head alone: a request that fails them
// is answered and closed with its body unread, and bodies are capped at 16 MiB.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "main/commands.hpp"
#include "util/json.hpp"

namespace app {

struct UiServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string secret;      // empty: a fresh random secret
};

class UiServer {
 public:
  // Binds 127.0.0.1 and starts serving on a thread of its own.
  [[nodiscard]] static std::expected<std::unique_ptr<UiServer>, std::string> start(
      std::shared_ptr<const CommandRegistry> registry, CommandContext context, UiServerOptions options = {});
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  std::uint16_t port() const;
  std::string origin() const;      // "http://127.0.0.1:<port>"
  std::string launch_url() const;  // origin + "/?token=<secret>"
  std::string cookie_name() const;

  // Sends one event to every connected page. Thread-safe; never blocks. A page
  // that falls too far behind is disconnected (its EventSource reconnects).
  void broadcast(const std::string& event, const util::Json& payload);

  // Stops serving; open connections are dropped. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit UiServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace app
