/*
 * Follows rows of the sync manifest as files are recorded, tombstoned, recorded again and purged.
 * A deletion keeps the row and sets deleted_at, so listings take a flag for including such rows.
 * The tests write through the db functions, use raw SQL to plant old times or a NULL, and then
 * read back the rows and the counts of changed rows.
 */
#include "db/sync_store/sync_manifest.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "support/index_fixture.hpp"

namespace {

using test_support::IndexTest;

class SyncManifestTest : public IndexTest {
 protected:
  // Returns the paths in listing order. A failed listing marks the test as failed and gives an
  // empty vector instead of dereferencing an error.
  std::vector<std::string> paths(bool include_deleted) {
    std::vector<std::string> out;
    auto rows = db::list_sync_manifest(db_path_, include_deleted);
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& row : *rows) out.push_back(row["relative_path"].get<std::string>());
    return out;
  }
};

TEST_F(SyncManifestTest, RowLivesDiesAndComesBackWithItsFirstDeletionTimeKept) {
  ASSERT_TRUE(db::upsert_manifest_entry(db_path_, "notes/a.md", "h1", 10, 1700000000));
  auto row = db::get_manifest_entry(db_path_, "notes/a.md");
  ASSERT_TRUE(row && *row);
  // The store sets this time itself, so it is read back and spliced into the expected text.
  const std::string updated_at = (**row)["updated_at"].get<std::string>();
  EXPECT_EQ((**row).dump(), R"({"relative_path":"notes/a.md","content_hash":"h1","size":10,"mtime":1700000000,)"
                            R"("updated_at":")" + updated_at + R"(","deleted_at":null})");

  // Taken before the call, so a tombstone stamped with the current time cannot be smaller; the old
  // mtime 1700000000 would be.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_EQ(*db::mark_manifest_deleted(db_path_, "notes/a.md"), 1);
  row = db::get_manifest_entry(db_path_, "notes/a.md");
  ASSERT_TRUE(row && *row);
  EXPECT_GE((**row)["mtime"].get<std::int64_t>(), before);
  EXPECT_EQ((**row)["content_hash"], "h1");  // a tombstone keeps the last content
  EXPECT_EQ((**row)["size"], 10);
  ASSERT_TRUE((**row)["deleted_at"].is_string());

  // A second tombstoning keeps the first deletion time; a missing path gets no row.
  exec("UPDATE sync_manifest SET deleted_at = '2020-01-01 00:00:00', mtime = 5");
  EXPECT_EQ(*db::mark_manifest_deleted(db_path_, "notes/a.md"), 0);
  EXPECT_EQ(*db::mark_manifest_deleted(db_path_, "missing.md"), 0);
  EXPECT_EQ(scalar("SELECT deleted_at || '|' || mtime FROM sync_manifest"), "2020-01-01 00:00:00|5");
  EXPECT_FALSE(db::get_manifest_entry(db_path_, "missing.md")->has_value());

  ASSERT_TRUE(db::upsert_manifest_entry(db_path_, "notes/a.md", "h2", 20, 1700000100));
  // Recording the path again clears deleted_at, so the tombstone becomes a live row with the new
  // content.
  EXPECT_EQ(scalar("SELECT content_hash || '|' || size || '|' || mtime || '|' || (deleted_at IS NULL) || '|' || "
                   "(updated_at > '2021') FROM sync_manifest"),
            "h2|20|1700000100|1|1");
}

TEST_F(SyncManifestTest, ListingSortsByteWiseAndLeavesTombstonesOutOnRequest) {
  for (const char* path : {"b.md", "a.md", "Docs/b.md", "B.md"})
    ASSERT_TRUE(db::upsert_manifest_entry(db_path_, path, "h", 1, 1));
  ASSERT_TRUE(db::mark_manifest_deleted(db_path_, "b.md"));
  // Capitals sort before small letters in byte order; a case-blind sort would put a.md first.
  EXPECT_EQ(paths(true), (std::vector<std::string>{"B.md", "Docs/b.md", "a.md", "b.md"}));
  EXPECT_EQ(paths(false), (std::vector<std::string>{"B.md", "Docs/b.md", "a.md"}));
}

TEST_F(SyncManifestTest, PurgesRemoveOldTombstonesAndConflictRowsOnly) {
  exec("INSERT INTO sync_manifest (relative_path, content_hash, size, mtime, deleted_at) VALUES "
       "('old.md', 'h', 1, 1, datetime('now', '-31 days')), ('recent.md', 'h', 1, 1, datetime('now', '-29 days')), "
       "('live.md', 'h', 1, 1, NULL)");
  // A live row with a very old updated_at survives, so the purge goes by deleted_at and not by age
  // alone.
  exec("UPDATE sync_manifest SET updated_at = '2000-01-01 00:00:00' WHERE relative_path = 'live.md'");
  EXPECT_EQ(*db::purge_sync_manifest_tombstones(db_path_, 30), 1);
  EXPECT_EQ(paths(true), (std::vector<std::string>{"live.md", "recent.md"}));

  ASSERT_TRUE(db::clear_sync_manifest(db_path_));
  EXPECT_EQ(*db::clear_sync_manifest(db_path_), 0);
  for (const char* path : {"notes/a.md.conflict", "notes/a.md.conflict.1700000000", "notes/a.md.CONFLICT",
                           "x.conflict.old/f.md", "a.conflict-1.md", "conflict.md"})
    ASSERT_TRUE(db::upsert_manifest_entry(db_path_, path, "h", 1, 1));
  // Four paths have ".conflict" followed by a dot or the end, in either case and also in a
  // directory name. "a.conflict-1.md" goes on with a hyphen and "conflict.md" has no leading dot,
  // so both stay.
  EXPECT_EQ(*db::purge_manifest_conflict_paths(db_path_), 4);
  EXPECT_EQ(paths(true), (std::vector<std::string>{"a.conflict-1.md", "conflict.md"}));
}

TEST_F(SyncManifestTest, RowWithANullColumnIsAnError) {
  // The table accepts the NULL but the reader does not, and one such row fails the whole listing.
  exec("INSERT INTO sync_manifest (relative_path, content_hash, size, mtime, updated_at) VALUES ('a', 'h', 1, 1, NULL)");
  EXPECT_FALSE(db::get_manifest_entry(db_path_, "a").has_value());
  EXPECT_FALSE(db::list_sync_manifest(db_path_, true).has_value());
}

}  // namespace
