/*
 * Checks the rules for adding, listing, choosing and removing watched folders, and the device-sync
 * settings that depend on them. A folder must exist on disk before add_watch_root accepts it, so
 * the tests create it first; states that call would refuse, and fixed dates, are written with
 * plain SQL. The stored roots then decide what primary_watch_root, set_device_sync_root and
 * remove_watch_root do. Influence also runs the other way: the device_sync_root setting can steer
 * the primary choice, and it blocks removal of its folder while a device is paired.
 */
#include "db/files/watch_roots.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/sync_store/device_sync_settings.hpp"
#include "db/sync_store/paired_devices.hpp"
#include "db/files/removal.hpp"
#include "support/index_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::IndexTest;

class WatchRootsTest : public IndexTest {
 protected:
  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }
  // Success gives an empty string, so comparing with a message also proves that the call failed.
  std::string error_of(const db::DbResult<util::Json>& r) { return r ? "" : r.error().detail; }
};

TEST_F(WatchRootsTest, AddStripsTrailingSlashesAndRefusesOverlapsAndNonFolders) {
  const std::string vault = folder("Vault");
  auto added = db::add_watch_root(db_path_, vault + "//");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(util::dump_json(*added), R"({"root_id":")" + vault + R"(","label":"Vault"})");

  // Both folders must exist, or the refusals and the acceptance below would turn on a missing
  // folder instead of the overlap rule.
  folder("Vault/Sub");
  folder("vault");
  const std::string overlap = "' overlaps with the already-watched directory '" + vault + "'";
  // A child, a parent and the folder itself are all refused with the same message.
  EXPECT_EQ(error_of(db::add_watch_root(db_path_, vault + "/Sub")), "'" + vault + "/Sub" + overlap);
  EXPECT_EQ(error_of(db::add_watch_root(db_path_, dir_.path().string())), "'" + dir_.path().string() + overlap);
  EXPECT_EQ(error_of(db::add_watch_root(db_path_, vault)), "'" + vault + overlap);
  // Linux paths compare byte for byte: another letter case is another folder.
  EXPECT_TRUE(db::add_watch_root(db_path_, dir_.path().string() + "/vault").has_value());
  // Vault2 starts with the text of Vault but is a sibling, so it does not overlap.
  EXPECT_TRUE(db::add_watch_root(db_path_, folder("Vault2"), std::string("")).has_value());

  test_support::write_all(dir_ / "file.txt", "x");
  EXPECT_EQ(error_of(db::add_watch_root(db_path_, (dir_ / "file.txt").string())),
            "'" + (dir_ / "file.txt").string() + "' is not an existing directory");
  EXPECT_EQ(error_of(db::add_watch_root(db_path_, (dir_ / "gone").string())),
            "'" + (dir_ / "gone").string() + "' is not an existing directory");

  auto rows = db::list_watch_roots(db_path_);
  ASSERT_TRUE(rows.has_value());
  // Vault, vault and Vault2; the refused calls left no rows.
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& row : *rows) {
    EXPECT_TRUE(row.enabled);
    EXPECT_FALSE(row.missing);
    if (row.root_id == vault + "2") {
      EXPECT_EQ(row.label, std::optional<std::string>(""));  // an empty label stays empty
    }
  }

  ASSERT_TRUE(db::set_watch_root_missing(db_path_, vault, true).has_value());
  EXPECT_EQ(scalar("SELECT missing FROM watch_roots WHERE root_id = '" + vault + "'"), "1");
}

TEST(WatchRootRecord, JsonFormKeepsKeyOrderAndReadsBack) {
  // Both flags differ from their defaults, so a reader that ignored them would fail the checks
  // below.
  const db::WatchRoot unlabelled{"/v", std::nullopt, "2025-01-01 00:00:00", false, true};
  const util::Json json = unlabelled;
  EXPECT_EQ(util::dump_json(json),
            R"({"root_id":"/v","label":null,"added_at":"2025-01-01 00:00:00","enabled":false,"missing":true})");
  const auto back = json.get<db::WatchRoot>();
  EXPECT_EQ(back.root_id, "/v");
  EXPECT_EQ(back.label, std::nullopt);
  EXPECT_FALSE(back.enabled);
  EXPECT_TRUE(back.missing);

  // Absent flags read as an enabled, present folder.
  const auto bare = util::Json::parse(R"({"root_id":"/w","label":"W"})").get<db::WatchRoot>();
  EXPECT_EQ(bare.label, std::optional<std::string>("W"));
  EXPECT_TRUE(bare.enabled);
  EXPECT_FALSE(bare.missing);
}

TEST_F(WatchRootsTest, DisabledRowsTakeNoPartInTheOverlapTest) {
  const std::string vault = folder("Vault");
  // Disabled from the start. If this row took part, adding Vault/Sub would be refused as an
  // overlap.
  exec("INSERT INTO watch_roots (root_id, enabled) VALUES ('" + vault + "', 0)");
  EXPECT_TRUE(db::add_watch_root(db_path_, folder("Vault/Sub")).has_value());
}

TEST_F(WatchRootsTest, PrimaryRootChoice) {
  // With no roots stored the preferred text is returned, even though no such folder was made.
  EXPECT_EQ(db::primary_watch_root(db_path_, "/pref"), "/pref");
  const std::string a = folder("A");
  const std::string b = folder("B");
  // Fixed times make A the older root, which is the fallback when the preferred text is blank or
  // names no root.
  exec("INSERT INTO watch_roots (root_id, added_at) VALUES ('" + a + "', '2025-01-01 00:00:00')");
  exec("INSERT INTO watch_roots (root_id, added_at) VALUES ('" + b + "', '2025-01-02 00:00:00')");
  EXPECT_EQ(db::primary_watch_root(db_path_, b + "/./"), b + "/./");  // preferred text comes back as given
  EXPECT_EQ(db::primary_watch_root(db_path_, "  "), a);
  EXPECT_EQ(db::primary_watch_root(db_path_, "/elsewhere"), a);
  // The sync folder comes before the oldest root once the preferred path matches none. Its
  // trailing slash is gone from the answer.
  exec("INSERT INTO app_settings (key, value) VALUES ('device_sync_root', '" + b + "/')");
  EXPECT_EQ(db::primary_watch_root(db_path_, "/elsewhere"), b);
  fs::remove_all(b);
  EXPECT_EQ(db::primary_watch_root(db_path_, "/elsewhere"), a);  // a vanished folder is never chosen
}

TEST_F(WatchRootsTest, DeviceSyncSettings) {
  EXPECT_EQ(db::get_device_sync_enabled(db_path_).value(), false);
  ASSERT_TRUE(db::set_device_sync_enabled(db_path_, true).has_value());
  EXPECT_EQ(db::get_device_sync_enabled(db_path_).value(), true);
  ASSERT_TRUE(db::set_device_sync_enabled(db_path_, false).has_value());
  EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'device_sync_enabled'"), "0");
  EXPECT_EQ(db::get_device_sync_root(db_path_).value(), std::nullopt);
  // The older pairing is inserted first, so getting "new" in front shows that the list is ordered
  // by date and not by insertion.
  exec("INSERT INTO paired_devices (device_id, paired_at) VALUES ('old', '2025-01-01'), ('new', '2025-02-01')");
  auto devices = db::list_paired_devices(db_path_);
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0]["device_id"], "new");
}

TEST_F(WatchRootsTest, RemovingARootRemovesItsDocumentsAndHonoursTheRefusals) {
  const std::string docs = folder("Docs");
  const std::string other = folder("Other");
  // docs is not a root yet, but the refusal is about the last folder: that check comes before the
  // one for an unknown root.
  EXPECT_EQ(db::remove_watch_root(db_path_, docs).error().detail,
            "Can't remove the only watched directory \u2014 add another one first.");
  ASSERT_TRUE(db::add_watch_root(db_path_, docs).has_value());
  EXPECT_FALSE(db::remove_watch_root(db_path_, docs).has_value());
  ASSERT_TRUE(db::add_watch_root(db_path_, other).has_value());

  add_chunk("c1", "one", docs + "/a.md");
  add_chunk("c2", "two", docs + "/sub/b.pdf");
  // Docs2 and docs look like Docs by prefix or by case, and their documents must survive its
  // removal.
  add_chunk("c3", "three", docs + "2/c.md");
  add_chunk("c4", "four", dir_.path().string() + "/docs/d.md");  // another folder on Linux

  // The device-sync folder stays while any device (revoked too) is paired.
  exec("INSERT INTO app_settings (key, value) VALUES ('device_sync_root', '" + docs + "')");
  exec("INSERT INTO paired_devices (device_id, revoked_at) VALUES ('dev', '2025-01-01')");
  EXPECT_EQ(db::remove_watch_root(db_path_, docs + "/").error().detail,
            "'" + docs +
                "' is the folder device sync uses, and a device is paired. Choose a different sync folder first, "
                "then remove this one.");
  exec("DELETE FROM paired_devices");

  auto removed = db::remove_watch_root(db_path_, docs + "/");
  ASSERT_TRUE(removed.has_value()) << removed.error().detail;
  // a.md and sub/b.pdf, including the one in a subfolder.
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(scalar("SELECT group_concat(chunk_id) FROM (SELECT chunk_id FROM embeddings ORDER BY chunk_id)"),
            "c3,c4");
  EXPECT_EQ(scalar("SELECT group_concat(root_id) FROM watch_roots"), other);
}

TEST_F(WatchRootsTest, SyncRootChoosingTheRootStoresTheFoldersOwnIdAndRefusesInOrder) {
  const std::string a = folder("A"), b = folder("B");
  ASSERT_TRUE(db::add_watch_root(db_path_, a));
  ASSERT_TRUE(db::add_watch_root(db_path_, b));
  ASSERT_TRUE(db::set_device_sync_root(db_path_, b + "/"));
  EXPECT_EQ(*db::get_app_setting(db_path_, "device_sync_root"), b);
  EXPECT_EQ(*db::get_device_sync_root(db_path_), b);

  // An empty string stands for an accepted call.
  const auto refusal = [&](const std::string& arg) {
    auto r = db::set_device_sync_root(db_path_, arg);
    return r ? std::string() : db::to_string(r.error());
  };
  EXPECT_EQ(refusal(a + "x"), db::to_string(db::DbError::query("'" + a + "x' is not a watch folder")));
  // The row stays enabled while its folder is gone, which gives the "not available" refusal.
  fs::remove(dir_ / "A");
  EXPECT_EQ(refusal(a), db::to_string(db::DbError::query("'" + a + "' is not available right now (is the drive connected?)")));
  // The folder is still gone, yet the message now says disabled, so that check comes before the
  // one on disk.
  exec("UPDATE watch_roots SET enabled = 0 WHERE root_id = '" + a + "'");
  EXPECT_EQ(refusal(a), db::to_string(db::DbError::query("'" + a + "' is disabled")));
  // None of the three refusals changed the stored setting.
  EXPECT_EQ(*db::get_app_setting(db_path_, "device_sync_root"), b);
}

}  // namespace
