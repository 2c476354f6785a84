/*
 * Drives the device sync commands through the shared command fixture, over a real database with a
 * vault root. One test walks the sync node from never enabled through pairing code, disable and
 * restart, so its steps depend on their order. The other edits paired devices and the sync root,
 * which need only the store and work while sync is off.
 */
#include <gtest/gtest.h>

#include "db/sync_store/paired_devices.hpp"
#include "device_sync/node.hpp"
#include "device_sync/device_pairing_code.hpp"
#include "support/command_fixture.hpp"

namespace {

using util::Json;

class DeviceSyncCommandsTest : public test_support::CommandsTest {
 protected:
  void SetUp() override { init_db_with_vault_root(); }
  // This body runs before key_, port_ and the base fixture are destroyed, so the node stops while
  // its key path and database are still in place.
  ~DeviceSyncCommandsTest() override { device_sync::stop_device_sync(); }
  test_support::ScopedEnv key_{"VELMORANT_DEVICE_KEY_FILE", (dir_ / "device.key").string()};
  test_support::ScopedEnv port_{"VELMORANT_SYNC_PORT", std::nullopt};
};

TEST_F(DeviceSyncCommandsTest, EnableShowsACodeAndDisableKeepsTheWishOff) {
  const std::string not_enabled(device_sync::kNotEnabledText);
  EXPECT_EQ(error("start_device_pairing"), not_enabled);
  EXPECT_EQ(error("pair_device", Json{{"code", "anything"}}), not_enabled);
  EXPECT_EQ(ok("resume_device_sync_if_enabled"), false);

  EXPECT_EQ(ok("enable_device_sync"), nullptr);
  const Json status = ok("get_device_sync_status");
  EXPECT_EQ(status["enabled"], true);
  const Json code = ok("start_device_pairing");
  auto parsed = device_sync::pairing::parse_pairing_code(code["pairing_code"].get<std::string>());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(device_sync::node_id_text(parsed->address.node_id), status["own_device_id"]);
  // The same command failed as not enabled above, so that check comes before the code is parsed.
  EXPECT_EQ(error("pair_device", Json{{"code", ""}}), "pairing code missing device id");

  EXPECT_EQ(ok("disable_device_sync"), nullptr);
  EXPECT_EQ(ok("get_device_sync_status")["enabled"], false);
  EXPECT_EQ(ok("resume_device_sync_if_enabled"), false);
  EXPECT_EQ(ok("enable_device_sync"), nullptr);
  // Stops the node without the disable command, which would also have cleared the stored wish.
  device_sync::stop_device_sync();
  EXPECT_EQ(ok("resume_device_sync_if_enabled"), true);  // the stored wish brings it back
}

TEST_F(DeviceSyncCommandsTest, PairedDevicesAndTheSyncRootGoThroughTheStore) {
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "peer", "Desk", std::nullopt, std::nullopt));
  EXPECT_EQ(ok("list_paired_devices")[0]["label"], "Desk");
  EXPECT_EQ(ok("unpair_device", Json{{"deviceId", "peer"}}), nullptr);
  // Unpairing keeps the row and stamps it, so the device still appears in the list.
  EXPECT_FALSE(ok("list_paired_devices")[0]["revoked_at"].is_null());

  EXPECT_EQ(ok("get_device_sync_root"), vault_);
  EXPECT_EQ(error("set_device_sync_root", Json{{"rootId", vault_ + "/nope"}}),
            "Query execution failed: '<path>' is not a watch folder");
  // A trailing slash still matches the watch folder.
  EXPECT_EQ(ok("set_device_sync_root", Json{{"rootId", vault_ + "/"}}), nullptr);

  // A sync on demand starts with the document pull, which needs the running node.
  EXPECT_EQ(error("sync_with_paired_device", Json{{"deviceId", "peer"}}), std::string(device_sync::kNotEnabledText));
}

}  // namespace
