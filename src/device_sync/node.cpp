/*
 * Keeps the process's one sync endpoint and its blob store in a guarded slot and takes them
 * through start and stop. A start picks a port, binds the endpoint, opens the store, fills in the
 * handlers that waited for it, and only then stores both and starts the scheduler. The lifecycle
 * mutex is taken first and held across a whole start or stop, the slot mutex just briefly inside
 * it, so code that only wants the running node does not wait for a bind or a shutdown.
 */
#include "device_sync/node.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "db/core/error.hpp"
#include "db/files/watch_roots.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "device_sync/manifest_server.hpp"
#include "device_sync/pairing_protocol.hpp"
#include "device_sync/protocols.hpp"
#include "device_sync/record_exchange.hpp"
#include "device_sync/records_sync.hpp"
#include "device_sync/session.hpp"
#include "device_sync/status.hpp"
#include "device_sync/sync_root.hpp"
#include "device_sync/task_sync.hpp"
#include "update_check/retirement.hpp"
#include "util/console.hpp"
#include "util/mutex.hpp"

namespace device_sync {

namespace {

// Held across a whole start or stop, so the two never interleave.
util::Mutex& lifecycle_mutex() {
  static util::Mutex m;
  return m;
}

// The slot itself; held only to test, take or store.
util::Mutex slot_mutex;
std::shared_ptr<Endpoint> slot GUARDED_BY(slot_mutex);
std::shared_ptr<BlobStore> slot_blobs GUARDED_BY(slot_mutex);  // the store of the node in `slot`

// Gives a shared owner, so the endpoint object outlives a stop that empties the slot right after
// the lock is dropped. Null also while a start is still under way.
std::shared_ptr<Endpoint> current() {
  util::MutexLock lock(slot_mutex);
  return slot;
}

constexpr const char* kPortSetting = "device_sync_port";

// VELMORANT_SYNC_PORT fixes the port; otherwise the last one used, so the
// addresses peers stored stay valid across restarts.
struct PortChoice {
  std::uint16_t port = 0;
  bool fixed = false;
};
// Text that does not parse falls through to the next source instead of failing the start: with
// "80a" in the environment and "51234" stored, the result is {51234, false}. With neither usable,
// port 0 lets the system pick.
PortChoice choose_port(const std::string& db_path) {
  const auto parse = [](std::string_view text) -> std::optional<std::uint16_t> {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reads 80 from "80a" without an error, so the end check is what refuses it.
    // Parsing into a wider type first lets 65536 be seen as too large; the cast alone would turn
    // it into 0.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  if (const char* env = std::getenv("VELMORANT_SYNC_PORT")) {
    if (auto port = parse(env)) return {*port, true};
  }
  if (auto stored = db::get_app_setting(db_path, kPortSetting); stored && *stored) {
    if (auto port = parse(**stored)) return {*port, false};
  }
  return {};
}

// The handlers that serve from the blob store, filled in once the store is
// open: its folder is made only after the endpoint is bound, so a start that
// cannot bind leaves nothing behind. A connection in between is turned away.
struct LateHandlers {
  util::Mutex mutex;
  std::map<std::string, ProtocolHandler> handlers GUARDED_BY(mutex);
};

// Looks the handler up on each connection, so the endpoint can be bound while the map is still
// empty. Shared ownership of `late` keeps the map alive after the start that made it has returned.
ProtocolHandler late_handler(std::shared_ptr<LateHandlers> late, std::string name) {
  return [late = std::move(late), name = std::move(name)](
             std::shared_ptr<Connection> connection) -> asio::awaitable<std::expected<void, std::string>> {
    ProtocolHandler inner;
    {
      util::MutexLock lock(late->mutex);
      // Copied out so the mutex is free before the co_await below; held across it, it would block
      // other lookups for the whole request.
      if (auto found = late->handlers.find(name); found != late->handlers.end()) inner = found->second;
    }
    if (!inner) {
      co_await connection->close(1, "device sync is starting");
      co_return std::unexpected(name + " request before the blob store was open");
    }
    co_return co_await inner(std::move(connection));
  };
}

// The addresses stored for the paired devices keep their places under a
// flood from the first connection on.
void note_stored_peer_addresses(const std::string& db_path, Endpoint& endpoint) {
  auto devices = db::list_paired_devices(db_path);
  if (!devices) return;
  std::vector<asio::ip::address> addresses;
  for (const auto& row : *devices) {
    if (!row.contains("revoked_at") || !row["revoked_at"].is_null() || !row["device_id"].is_string()) continue;
    auto known = paired_device_address(db_path, row["device_id"].get<std::string>());
    if (!known) continue;
    for (const auto& address : known->direct_addresses) addresses.push_back(address.address());
  }
  endpoint.note_paired_addresses(addresses);
}

}  // namespace

util::HookSlot<std::function<void()>> start_listening_hook;

// Nothing reaches the slot until the end, and each failure after the bind shuts the endpoint down
// before returning. A second start waits for the lifecycle mutex, then finds the node and returns
// success without binding.
std::expected<void, std::string> start_device_sync(const std::string& db_path) {
  util::MutexLock lifecycle(lifecycle_mutex());
  if (update_check::current_retirement()) return std::unexpected(std::string(kRetiredText));
  if (current()) return {};
  auto key = load_or_create_device_key();
  if (!key) return std::unexpected(key.error());

  auto late = std::make_shared<LateHandlers>();
  std::map<std::string, ProtocolHandler> handlers;
  handlers[std::string(kPairingProtocol)] = pairing_protocol(db_path, pairing::pairing_window());
  for (const auto name : {kBlobsProtocol, kBlobsBatchProtocol}) handlers[std::string(name)] = late_handler(late, std::string(name));
  auto root = require_sync_root(db_path);
  if (!root) {
    util::console::err(
        "device sync: could not resolve a primary watch root, manifest sync, task sync, and records sync protocols "
        "not registered this run (pairing is unaffected): " +
        root.error());
  } else {
    handlers[std::string(kManifestProtocol)] = late_handler(late, std::string(kManifestProtocol));
    handlers[std::string(kTaskSyncProtocol)] = task_sync::task_sync_protocol(db_path);
    handlers[std::string(kRecordsSyncProtocol)] = records_sync::records_sync_protocol(db_path, *root);
  }

  const PortChoice choice = choose_port(db_path);
  const PairedCheck paired = [db_path](const NodeId& id) {
    return db::is_paired_device(db_path, node_id_text(id)).value_or(false);
  };
  auto endpoint = Endpoint::bind(*key, choice.port, handlers, {}, paired);
  // A remembered port that another program took meanwhile gives way to a
  // free one; a fixed port does not.
  if (!endpoint && choice.port != 0 && !choice.fixed) endpoint = Endpoint::bind(*key, 0, handlers, {}, paired);
  if (!endpoint) return std::unexpected("failed to bind device-sync endpoint: " + endpoint.error());
  // Read back from the endpoint, because a choice of 0 becomes a number only at the bind. If the
  // system gave 51234, that is stored and the next start asks for it first. A fixed port is not
  // stored, so it leaves the remembered one alone.
  if (!choice.fixed) (void)db::set_app_setting(db_path, kPortSetting, std::to_string((*endpoint)->port()));
  note_stored_peer_addresses(db_path, **endpoint);

  // The blob store outlives the node: the next start reuses its folder.
  const std::filesystem::path blob_folder = blob_store_folder(db_path);
  std::error_code ec;
  std::filesystem::create_directories(blob_folder, ec);
  if (ec) {
    (*endpoint)->shutdown();
    return std::unexpected("failed to create blob store directory " + blob_folder.string() + ": " + ec.message());
  }
  auto blobs = BlobStore::open(blob_folder);
  if (!blobs) {
    (*endpoint)->shutdown();
    return std::unexpected("failed to open blob store at " + blob_folder.string() + ": " + blobs.error());
  }
  {
    util::MutexLock lock(late->mutex);
    add_paired_blob_protocols(late->handlers, db_path, *blobs);
    if (root) late->handlers[std::string(kManifestProtocol)] = manifest_protocol(db_path, *blobs);
  }

  (void)start_listening_hook.call();
  // A retirement applied while the endpoint came up wins over the start.
  if (update_check::current_retirement()) {
    (*endpoint)->shutdown();
    return std::unexpected(std::string(kRetiredText));
  }
  {
    util::MutexLock lock(slot_mutex);
    // Both change under one lock, so running_blobs_client() cannot join this endpoint to another
    // node's store.
    slot = *endpoint;
    slot_blobs = *blobs;
  }
  scheduler::start_sync_scheduler(db_path, BlobsClient{*blobs, *endpoint});
  return {};
}

void stop_device_sync() {
  util::MutexLock lifecycle(lifecycle_mutex());
  std::shared_ptr<Endpoint> node;
  {
    util::MutexLock lock(slot_mutex);
    // The slot is emptied before the shutdown, so new callers get kNotEnabledText at once, and the
    // local pointer keeps the endpoint alive while it shuts down outside the slot mutex.
    node = std::move(slot);
    slot.reset();
    slot_blobs.reset();
  }
  if (!node) return;
  scheduler::wake_schedulers();
  node->shutdown();
  util::console::out("device sync stopped");
}

util::Json with_node_state(const std::function<util::Json(bool running)>& body) {
  util::MutexLock lifecycle(lifecycle_mutex());
  // The body must not start or stop device sync, as both wait for the mutex held here.
  // running_node() takes only the slot mutex and may be called.
  return body(current() != nullptr);
}

std::expected<std::shared_ptr<Endpoint>, std::string> running_node() {
  if (auto node = current()) return node;
  return std::unexpected(std::string(kNotEnabledText));
}

std::expected<BlobsClient, std::string> running_blobs_client() {
  util::MutexLock lock(slot_mutex);
  if (!slot) return std::unexpected(std::string(kNotEnabledText));
  return BlobsClient{slot_blobs, slot};
}

namespace status {

std::expected<util::Json, std::string> get_sync_status(const std::string& db_path) {
  // Filled from inside the body, whose plain Json result has no place for an error; the empty Json
  // it returns is dropped.
  std::expected<util::Json, std::string> report;
  with_node_state([&](bool running) {
    report = sync_status_report(db_path, running);
    return util::Json();
  });
  return report;
}

}  // namespace status

// Does not take the lifecycle mutex, so it need not wait for a start, during which `enabled` stays
// false until the node is stored. The id comes from the key and is given with device sync off too.
util::Json get_device_sync_status() {
  util::Json status = util::Json::object();
  status["enabled"] = current() != nullptr;
  auto key = load_or_create_device_key();
  status["own_device_id"] = key ? node_id_text(node_id_of(*key)) : "error: " + key.error();
  return status;
}

std::expected<util::Json, std::string> start_device_pairing() {
  auto node = running_node();
  if (!node) return std::unexpected(node.error());
  const auto addresses = (*node)->direct_addresses();
  // Tested before the window opens, so this failure opens none.
  if (addresses.empty()) {
    return std::unexpected(
        std::string("no network address yet \u2014 check network connectivity and try again in a moment"));
  }
  const std::string secret = pairing::pairing_window().open();
  util::Json answer = util::Json::object();
  answer["pairing_code"] = pairing::format_pairing_code((*node)->node_id(), secret, addresses);
  answer["expires_in_secs"] = 300;
  return answer;
}

}  // namespace device_sync
