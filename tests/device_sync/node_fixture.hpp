#pragma once
// A database, key files and a free sync port of its own for each test that
// starts the device-sync node; the node is stopped and the retirement lifted
// afterwards.
#include <gtest/gtest.h>

#include "db/core/connection.hpp"
#include "db/schema.hpp"
#include "device_sync/node.hpp"
#include "support/test_support.hpp"
#include "update_check/retirement.hpp"

namespace test_support {

class SyncNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_database(db_path_).has_value()); }
  ~SyncNodeTest() override {
    device_sync::stop_device_sync();
    update_check::set_current_retirement(std::nullopt);
    db::close_idle_connections();
  }
  TempDir dir_;
  ScopedEnv db_key_{"VELMORANT_DB_KEY_FILE", (dir_ / "db.key").string()};
  ScopedEnv device_key_{"VELMORANT_DEVICE_KEY_FILE", (dir_ / "device.key").string()};
  ScopedEnv port_{"VELMORANT_SYNC_PORT", std::nullopt};
  std::string db_path_ = (dir_ / "memory.db").string();
};

}  // namespace test_support
