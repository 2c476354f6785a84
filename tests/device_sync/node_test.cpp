/*
 * Runs the device-sync node on real sockets with a database in a temporary folder, and checks
 * starting, stopping, port choice and pairing. A successful start fills one process-wide slot,
 * which the status, pairing and lookup calls read and a stop empties. The retirement and the
 * listening hook are process-wide too, so the fixture's destructor lifts the one and HeldStart
 * clears the other. The overlap tests freeze a start at that hook and look at what a stop, a
 * second start or a retirement does meanwhile.
 */
#include "device_sync/node.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include "db/core/connection.hpp"
#include "db/sync_store/device_sync_settings.hpp"
#include "device_sync/pairing_protocol.hpp"
#include "device_sync/node_fixture.hpp"
#include "support/test_support.hpp"
#include "update_check/retirement.hpp"

namespace {

using namespace device_sync;
using test_support::ScopedEnv;
using test_support::TempDir;

using NodeTest = test_support::SyncNodeTest;

TEST_F(NodeTest, OverlappingStartsLeaveOneNodeAndStopEmptiesTheSlot) {
  EXPECT_EQ(running_node().error(), kNotEnabledText);
  EXPECT_EQ(start_device_pairing().error(), kNotEnabledText);
  std::vector<std::future<std::expected<void, std::string>>> starts;
  // The explicit async policy gives each start its own thread; under the default policy a call may
  // be deferred until get() and the starts would run one after another.
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, start_device_sync, db_path_));
  // A start that finds a node already in the slot counts as a success, so it does not matter which
  // of the four came first.
  for (auto& s : starts) EXPECT_TRUE(s.get().has_value());
  auto node = running_node();
  ASSERT_TRUE(node.has_value());
  const auto status = get_device_sync_status();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["own_device_id"], node_id_text((*node)->node_id()));

  stop_device_sync();
  EXPECT_FALSE(running_node().has_value());
  EXPECT_EQ(get_device_sync_status()["enabled"], false);
}

// Holds every start once its endpoint listens, until released.
class HeldStart {
 public:
  // The hook runs inside the start itself, so waiting there freezes it with its endpoint open. A
  // promise can be set only once, so one HeldStart serves a single start that reaches the hook.
  HeldStart() {
    start_listening_hook.set([this] {
      reached_.set_value();
      release_.get_future().wait();
    });
  }
  // The hook goes first so that later starts pass freely; release() then does nothing if the test
  // has already let the start go.
  ~HeldStart() {
    start_listening_hook.reset();
    release();
  }
  // Can be called once per object, because a promise hands out its future only once.
  void wait_reached() { reached_.get_future().wait(); }
  void release() {
    // The exchange lets both the test and the destructor call this: a second set_value() would
    // throw std::future_error.
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> reached_, release_;
  std::atomic<bool> released_{false};
};

TEST_F(NodeTest, AStopOrStartDuringAStartWaitsForItAndIsNeverLost) {
  {
    HeldStart held;
    auto start = std::async(std::launch::async, start_device_sync, db_path_);
    // Without this wait the stop could run before the start has begun, find an empty slot and
    // return at once.
    held.wait_reached();
    auto stop = std::async(std::launch::async, stop_device_sync);
    // The stop cannot finish while the start it must undo is still running.
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    held.release();
    // The waiting stop does not turn the start into a failure; the node comes up and is then taken
    // down, so the slot is checked only after stop.get().
    EXPECT_TRUE(start.get().has_value());
    stop.get();
    EXPECT_FALSE(running_node().has_value());
  }
  {
    // A second start during the first finds its node and leaves it in place.
    HeldStart held;
    auto first = std::async(std::launch::async, start_device_sync, db_path_);
    held.wait_reached();
    auto second = std::async(std::launch::async, start_device_sync, db_path_);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    held.release();
    EXPECT_TRUE(first.get().has_value());
    auto node = running_node();
    ASSERT_TRUE(node.has_value());
    EXPECT_TRUE(second.get().has_value());
    // Compares the handles themselves, so a replacement node would show even if it had the same id
    // and port.
    EXPECT_EQ(running_node().value(), *node);
  }
  {
    // A retirement that comes while the endpoint starts wins: nothing is stored.
    stop_device_sync();
    // The stop above matters: the previous block leaves a node running, and a start that finds one
    // does not reach the hook, so wait_reached() would block forever.
    HeldStart held;
    auto start = std::async(std::launch::async, start_device_sync, db_path_);
    held.wait_reached();
    // Set only after the endpoint listens, so the error below needs a retirement check between
    // that point and filling the slot.
    update_check::set_current_retirement(update_check::RetiredInfo{"blocked", "old"});
    held.release();
    EXPECT_EQ(start.get().error(), kRetiredText);
    EXPECT_FALSE(running_node().has_value());
  }
}

TEST_F(NodeTest, RetiredVersionNeverStarts) {
  update_check::set_current_retirement(update_check::RetiredInfo{"blocked", "old"});
  EXPECT_EQ(start_device_sync(db_path_).error(), kRetiredText);
  EXPECT_FALSE(running_node().has_value());
}

TEST_F(NodeTest, PortIsKeptAcrossRestartsUnlessFixed) {
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  const auto port = (*running_node())->port();
  stop_device_sync();
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  // The fixture passes no port in the environment, so the second start can only get the same
  // number from the database setting that the first one left.
  EXPECT_EQ((*running_node())->port(), port);
  EXPECT_EQ(*db::get_app_setting(db_path_, "device_sync_port"), std::to_string(port));
  stop_device_sync();

  const int fixed = test_support::free_port();
  // Shadows the fixture's empty setting for the rest of the test; the stored port is still in the
  // database, and the fixed one has to win over it.
  ScopedEnv env("VELMORANT_SYNC_PORT", std::to_string(fixed));
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  EXPECT_EQ((*running_node())->port(), fixed);
}

// The blob folder is made once the endpoint listens: a start that cannot
// bind its fixed port leaves nothing behind.
TEST_F(NodeTest, AStartThatCannotBindLeavesNoBlobFolder) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still 0 here, so the system picks a free one; getsockname() below reads it back in
  // network byte order, hence the ntohs().
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  {
    // Ends with the block, so the last start is no longer tied to the taken port and shows that a
    // failed start does not spoil the next.
    ScopedEnv env("VELMORANT_SYNC_PORT", std::to_string(ntohs(address.sin_port)));
    auto started = start_device_sync(db_path_);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with("failed to bind device-sync endpoint: ")) << started.error();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "device-sync-blobs"));
  }
  ::close(taken);
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "device-sync-blobs"));
}

TEST_F(NodeTest, PairingCodeNamesThisDeviceAndItsListeningAddresses) {
  ASSERT_TRUE(start_device_sync(db_path_).has_value());
  auto answer = start_device_pairing();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["expires_in_secs"], 300);
  auto parsed = pairing::parse_pairing_code((*answer)["pairing_code"].get<std::string>());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->address.node_id, (*running_node())->node_id());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(parsed->address.direct_addresses.empty());
  for (const auto& a : parsed->address.direct_addresses) EXPECT_EQ(a.port(), (*running_node())->port());
  EXPECT_TRUE(pairing::pairing_window().is_open());
}

}  // namespace
