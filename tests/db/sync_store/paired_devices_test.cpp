/*
 * Exercises the paired-device records and the device sync switch on the database the index fixture
 * provides, writing through the db functions and reading back through them or by raw SQL. The
 * lifecycle test takes one row through pairing, revoking and pairing again, so its statements
 * depend on their order. Several calls wrap an optional in a result: the outer layer tells whether
 * the query worked, the inner one whether there was a value.
 */
#include "db/sync_store/paired_devices.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "db/sync_store/device_sync_settings.hpp"
#include "support/index_fixture.hpp"

namespace {

using test_support::IndexTest;

class PairedDevicesTest : public IndexTest {
 protected:
  // Flattens one row to text. A NULL column would turn the whole concatenation NULL, hence the
  // coalesce to '-'. The last two parts are flags: "1|1" means not revoked and never synced.
  std::string row(const std::string& id) {
    return scalar("SELECT coalesce(label,'-') || '|' || coalesce(relay_url,'-') || '|' || "
                  "coalesce(direct_addresses,'-') || '|' || (revoked_at IS NULL) || '|' || "
                  "(last_synced_at IS NULL) FROM paired_devices WHERE device_id = '" + id + "'");
  }
};

TEST_F(PairedDevicesTest, LifecycleKeepsLabelAndAddressesAndRevokesWithoutDeleting) {
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "aa", "Laptop", std::nullopt, R"(["10.0.0.2:7000"])"));
  EXPECT_EQ(row("aa"), R"(Laptop|-|["10.0.0.2:7000"]|1|1)");
  // A later recording keeps the label and the address it does not know now.
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "aa", "Other", std::nullopt, std::nullopt));
  // "Other" is ignored: a label already stored wins even over a new non-null one.
  EXPECT_EQ(row("aa"), R"(Laptop|-|["10.0.0.2:7000"]|1|1)");
  EXPECT_TRUE(*db::is_paired_device(db_path_, "aa"));
  EXPECT_FALSE(*db::is_paired_device(db_path_, "bb"));

  ASSERT_TRUE(db::unpair_device(db_path_, "aa"));
  // Backdated so that a second unpair writing the current time would show.
  exec("UPDATE paired_devices SET revoked_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(db::unpair_device(db_path_, "aa"));  // the first time stays
  EXPECT_EQ(scalar("SELECT revoked_at FROM paired_devices"), "2020-01-01 00:00:00");
  EXPECT_FALSE(*db::is_paired_device(db_path_, "aa"));
  // The call succeeds but yields no addresses, although the row still holds them.
  EXPECT_FALSE(db::paired_device_addresses(db_path_, "aa")->has_value());
  // A revoked device's addresses are not refreshed (that would not pair it
  // again either), but a completed pull still stamps it.
  ASSERT_TRUE(db::update_paired_device_addresses(db_path_, "aa", std::nullopt, R"(["10.0.0.9:1"])"));
  ASSERT_TRUE(db::touch_last_synced(db_path_, "aa"));
  EXPECT_EQ(row("aa"), R"(Laptop|-|["10.0.0.2:7000"]|0|0)");
  // Only a new recording pairs it again.
  ASSERT_TRUE(db::upsert_paired_device(db_path_, "aa", std::nullopt, std::nullopt, R"(["10.0.0.3:7000"])"));
  auto addresses = db::paired_device_addresses(db_path_, "aa");
  ASSERT_TRUE(addresses && *addresses);
  EXPECT_EQ((*addresses)->relay_url, std::nullopt);
  EXPECT_EQ((*addresses)->direct_addresses, R"(["10.0.0.3:7000"])");
  // Updating an unknown id succeeds without creating a row, so the count stays 1.
  ASSERT_TRUE(db::update_paired_device_addresses(db_path_, "zz", std::nullopt, "[]"));
  EXPECT_EQ(count("SELECT count(*) FROM paired_devices"), 1);
}

TEST_F(PairedDevicesTest, ListShowsNewestFirstWithRevokedRowsInFixedKeyOrder) {
  exec("INSERT INTO paired_devices (device_id, label, paired_at, revoked_at) VALUES "
       "('old', NULL, '2024-01-01 00:00:00', '2024-02-01 00:00:00'), ('new', 'Desk', '2025-01-01 00:00:00', NULL)");
  auto list = db::list_paired_devices(db_path_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // Comparing text rather than parsed JSON pins the key order and the written-out nulls.
  EXPECT_EQ(util::dump_json((*list)[0]),
            R"({"device_id":"new","label":"Desk","paired_at":"2025-01-01 00:00:00","last_seen_at":null,)"
            R"("last_synced_at":null,"revoked_at":null})");
  EXPECT_EQ((*list)[1]["revoked_at"], "2024-02-01 00:00:00");
}

class SyncSettingsTest : public IndexTest {};

TEST_F(SyncSettingsTest, EnabledReadsOnlyTheOneCharacterOne) {
  EXPECT_FALSE(*db::get_device_sync_enabled(db_path_));
  // Written through the general setter, since the dedicated one takes a bool and could not store
  // "true" or "01".
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false}, {"01", false}}) {
    ASSERT_TRUE(db::set_app_setting(db_path_, "device_sync_enabled", value));
    EXPECT_EQ(*db::get_device_sync_enabled(db_path_), on) << value;
  }
  ASSERT_TRUE(db::set_device_sync_enabled(db_path_, false));
  EXPECT_EQ(*db::get_app_setting(db_path_, "device_sync_enabled"), "0");
  EXPECT_EQ(*db::get_app_setting(db_path_, "never_written"), std::nullopt);
}

}  // namespace
